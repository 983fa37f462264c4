# The animation strip is compiled into the program: a C++ source holding the
# PNG's bytes is generated from src/gui/render/animation_strip.png at build
# time and rebuilt whenever the PNG changes. tools/make_animation_strip.py
# draws the PNG.
set(ANIMATION_STRIP_PNG ${CMAKE_CURRENT_SOURCE_DIR}/render/animation_strip.png)
set(ANIMATION_STRIP_CPP ${CMAKE_CURRENT_BINARY_DIR}/animation_strip_png.cpp)
add_custom_command(
  OUTPUT ${ANIMATION_STRIP_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${ANIMATION_STRIP_PNG} -DOUTPUT=${ANIMATION_STRIP_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/render/embed_png.cmake
  DEPENDS ${ANIMATION_STRIP_PNG} ${CMAKE_CURRENT_SOURCE_DIR}/render/embed_png.cmake
  COMMENT "Embedding the animation strip"
  VERBATIM)
target_sources(bootstrap_gui PRIVATE ${ANIMATION_STRIP_CPP})
