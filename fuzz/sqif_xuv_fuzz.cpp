// Any byte string gives an image or an InvalidImage, never a crash; an image
// is whole words within the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "device/sqif_xuv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qmx::device;
    auto image = sqif::parse_xuv({data, size});
    if (image) {
        if (image->size() % 2 != 0 || image->size() > sqif::MAX_XUV_IMAGE_SIZE) {
            std::abort();
        }
    } else if (image.error().kind() != ErrorKind::InvalidImage) {
        std::abort();
    }
    return 0;
}
