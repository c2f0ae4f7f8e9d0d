# Every outside library, found once for the whole tree (Debian 12 packages, see scripts/packages/).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET GLOBAL libsrtp2)
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET GLOBAL usrsctp)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET GLOBAL
  gstreamer-1.0 gstreamer-base-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-audio-1.0
  gstreamer-rtp-1.0 gstreamer-pbutils-1.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET GLOBAL libpng)
# X11 monitors, windows, screen images, input injection and cursor (Xvfb in tests).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xrandr xext xfixes xdamage xtst xi)
# OpenGL 3.3 core through EGL (Mesa's llvmpipe in tests): the colour pass and GPU frames.
pkg_check_modules(GL REQUIRED IMPORTED_TARGET GLOBAL egl gl)
# GStreamer's GL library: GPU frames stay in GL textures shared with the UI's context.
pkg_check_modules(GSTGL REQUIRED IMPORTED_TARGET GLOBAL gstreamer-gl-1.0 gstreamer-gl-egl-1.0)
# The immediate-mode UI (Dear ImGui 1.86, one static library with FreeType's builder inside), its window
# (GLFW on X11) and the font rasteriser.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET GLOBAL imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET GLOBAL glfw3)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET GLOBAL freetype2)
# PulseAudio in place of the Windows audio endpoints, sessions and policy (the audio mixer's layer).
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET GLOBAL libpulse)
