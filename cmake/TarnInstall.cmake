# Install rules and the Debian package of the service (docs/deploy.md).
#
# The install prefix is the root of the target's file system: the default
# "/" puts the server in /opt/qx40-vlm and the unit in /lib/systemd/system;
# `cmake --install build --prefix DIR` (or DESTDIR) writes the same tree
# under DIR.
#
#   component server (default): the server, the web assets, the docs, the
#                               systemd unit and its sysusers.d entry
#   component standin:          the CPU stand-in libdnn.so and libnqucp.so,
#                               into the system's library directory; for
#                               development machines only, installed only
#                               when asked for (--component standin), never
#                               packaged
#
# The installed programs carry no RUNPATH: the build tree's library
# directories are dropped at install, and the NPU runtime, like every other
# library, comes from the system's library directories.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Root of the file system to install into" FORCE)
endif()
set(CMAKE_INSTALL_RPATH "")
set(CMAKE_BUILD_WITH_INSTALL_RPATH OFF)

set(TARN_INSTALL_DIR "opt/qx40-vlm" CACHE STRING "Where the service goes, below the prefix")
set(TARN_INSTALL_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd unit goes")
set(TARN_INSTALL_STANDIN_DIR "usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE STRING
    "Where the stand-in NPU runtime goes (component standin)")

install(TARGETS vlm_web_server RUNTIME DESTINATION ${TARN_INSTALL_DIR}/bin COMPONENT server)
install(FILES vlm/web/index.html vlm/web/app.js vlm/web/style.css
        DESTINATION ${TARN_INSTALL_DIR}/web COMPONENT server)
install(FILES docs/deploy.md docs/api.md DESTINATION ${TARN_INSTALL_DIR}/docs COMPONENT server)
install(FILES deploy/qx40-vlm.service DESTINATION ${TARN_INSTALL_UNIT_DIR} COMPONENT server)
install(FILES deploy/qx40-vlm.sysusers DESTINATION usr/lib/sysusers.d RENAME qx40-vlm.conf
        COMPONENT server)
# Debian's copyright file and (compressed, reproducibly) changelog.
set(changelog_gz "${CMAKE_BINARY_DIR}/changelog.gz")
execute_process(COMMAND gzip -9nc "${PROJECT_SOURCE_DIR}/deploy/debian/changelog"
                OUTPUT_FILE "${changelog_gz}")
install(FILES deploy/debian/copyright "${changelog_gz}"
        DESTINATION usr/share/doc/qx40-vlm COMPONENT server)
install(TARGETS dnn nqucp LIBRARY DESTINATION ${TARN_INSTALL_STANDIN_DIR}
        COMPONENT standin EXCLUDE_FROM_ALL)

# The Debian package: `cpack --config build/CPackConfig.cmake` (or the target
# `package`). One package, of the default component only: no stand-in.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qx40-vlm)
set(CPACK_PACKAGE_VERSION "0.1.0")
set(CPACK_PACKAGE_CONTACT "QX40 VLM maintainers <qx40-vlm@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Loopback-only vision-language HTTP service for the QX40 NPU")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Runs the Gemma 4 E2B vision-language model on the NPU of the QX40 board and
streams answers about camera frames to clients on the same machine as
Server-Sent Events. Needs the board's NPU runtime (libdnn.so, libnqucp.so)
and the model files; see /opt/qx40-vlm/docs/deploy.md.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
# The libraries of Debian 12 that the server links (libdnn.so and libnqucp.so
# come with the board's system image, not from a package).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libgflags2.2 (>= 2.2.2), libssl3 (>= 3.0.0), libopencv-core406 (>= 4.6.0), libopencv-imgproc406 (>= 4.6.0), libopencv-imgcodecs406 (>= 4.6.0), libsimdjson14 (>= 3.0.1), libsentencepiece0 (>= 0.1.97), libpcre2-8-0 (>= 10.42), libutf8proc2 (>= 2.8.0), adduser | systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/deploy/debian/postinst;${PROJECT_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
