# The OpenCV modules the engine uses (core, imgproc, imgcodecs), found one by
# one where OpenCV's CMake package is not installed (the board's root holds
# only libopencv-{core,imgproc,imgcodecs}-dev). Defines the same names as
# OpenCV's package: the targets opencv_core, opencv_imgproc, opencv_imgcodecs,
# OpenCV_LIBS and OpenCV_INCLUDE_DIRS.
find_path(TARN_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
set(OpenCV_INCLUDE_DIRS "${TARN_OPENCV_INCLUDE_DIR}")
set(OpenCV_LIBS)
foreach(module core imgproc imgcodecs)
  find_library(TARN_OPENCV_${module} NAMES opencv_${module} REQUIRED)
  add_library(opencv_${module} SHARED IMPORTED)
  set_target_properties(opencv_${module} PROPERTIES
    IMPORTED_LOCATION "${TARN_OPENCV_${module}}"
    INTERFACE_INCLUDE_DIRECTORIES "${TARN_OPENCV_INCLUDE_DIR}")
  list(APPEND OpenCV_LIBS opencv_${module})
endforeach()
message(STATUS "OpenCV modules: ${TARN_OPENCV_core} (and imgproc, imgcodecs)")
