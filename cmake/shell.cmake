# The GTK desktop shell, a module of its own beside the program
# (orvel-desktop-gtk.so) that the program loads only when a display exists:
# GTK and WebKitGTK headers reach no other source, and a program without a
# display never maps their libraries. Without these packages (or with
# ORVEL_WITH_GTK off) only the headless shell is there.

if(NOT ORVEL_WITH_GTK)
  message(STATUS "GTK shell: off (ORVEL_WITH_GTK)")
  return()
endif()

pkg_check_modules(ORVEL_GTK IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
if(NOT ORVEL_GTK_FOUND)
  message(WARNING "GTK shell: GTK 3, WebKitGTK 4.1 or Ayatana AppIndicator missing; "
                  "building without window and tray (run scripts/install-deps)")
  return()
endif()

file(GLOB ORVEL_SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(orvel_shell_gtk MODULE ${ORVEL_SHELL_GTK_SOURCES})
target_compile_options(orvel_shell_gtk PRIVATE ${ORVEL_WARNINGS})
# The program's own code (the shell base, the platform layer) stays in the
# program, which exports it; the module takes only the headers, so no second
# copy of any state exists.
target_include_directories(orvel_shell_gtk PRIVATE ${CMAKE_BINARY_DIR}/include_roots/shell ${CMAKE_BINARY_DIR}/include_roots/platform
                                                   ${CMAKE_BINARY_DIR}/include_roots/core)
target_compile_definitions(orvel_shell_gtk PRIVATE $<TARGET_PROPERTY:orvel_core,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(orvel_shell_gtk PRIVATE Boost::headers nlohmann_json::nlohmann_json tl::expected fmt::fmt
                                              PkgConfig::ORVEL_GTK)
set_target_properties(orvel_shell_gtk PROPERTIES PREFIX "" OUTPUT_NAME orvel-desktop-gtk
                                                 LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
