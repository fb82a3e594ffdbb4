# The bench reads a client's connection from the private part of umockdev's
# IoctlClient (port.cpp, connection_of), its client library takes umockdev's
# path lock by name (client_preload.cpp), and a leaving HID node removes the
# record umockdev's testbed keeps of its pseudo-terminal (hid_port.cpp). None is
# umockdev's interface: all are known only for these versions of it.
set(QMX_UMOCKDEV_KNOWN_VERSIONS 0.17.16)
set(QMX_UMOCKDEV_LAYOUT_FILE ${CMAKE_CURRENT_LIST_FILE})

# Sets `result` to whether the bench knows umockdev `version`.
function(qmx_umockdev_known version result)
  if(version IN_LIST QMX_UMOCKDEV_KNOWN_VERSIONS)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Ends the configuration, saying why, unless the bench knows umockdev `version`.
function(qmx_require_known_umockdev version)
  qmx_umockdev_known("${version}" known)
  if(NOT known)
    list(JOIN QMX_UMOCKDEV_KNOWN_VERSIONS ", " versions)
    message(FATAL_ERROR
      "umockdev ${version} is installed, but the virtual device bench (tests/vdev) reads umockdev's private "
      "client layout, known only for umockdev ${versions}: another layout would crash the bench. Install one "
      "of those (Debian's umockdev and libumockdev-dev), or check port.cpp's connection_of(), "
      "client_preload.cpp and hid_port.cpp's close_terminal() against umockdev ${version} and add it to "
      "QMX_UMOCKDEV_KNOWN_VERSIONS in "
      "${QMX_UMOCKDEV_LAYOUT_FILE}.")
  endif()
endfunction()
