# The GTK desktop shell, kept in its own library so that GTK and WebKitGTK
# headers reach no other source. Without these packages (or with
# ORVEL_WITH_GTK off) the program is built with the headless shell only.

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
add_library(orvel_shell_gtk STATIC ${ORVEL_SHELL_GTK_SOURCES})
target_compile_options(orvel_shell_gtk PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(orvel_shell_gtk PUBLIC orvel_shell PRIVATE PkgConfig::ORVEL_GTK)
target_compile_definitions(orvel_shell_gtk PUBLIC ORVEL_HAVE_GTK_SHELL)
