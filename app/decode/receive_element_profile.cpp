/*
 * Holds the element names and decoder tables for Direct3D 11 and for Linux, and picks the Linux
 * audio sink by asking whether a sound server is listening. receive_profile returns the Linux
 * table, built on first use and then kept for the process. Only that first build runs
 * pulse_server_answers, so a server that starts later does not change the chosen sink.
 */
#include "app/decode/receive_element_profile.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>


namespace tavimo::decode {
namespace {

bool unix_socket_answers(const std::string& path) {
  sockaddr_un addr{};
  // Refuses a path that would leave no room for the terminating zero, which the copy below does
  // not write itself but finds in the zeroed address.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Connecting is the whole test: nothing is sent, and a leftover socket file without a listener
  // fails here.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

ReceiveElementProfile make_linux_profile() {
  ReceiveElementProfile p{
      .gpu_convert = "glupload ! glcolorconvert",
      .gpu_caps_feature = "(memory:GLMemory)",
      // GStreamer 1.22's GL elements have no RGBA64_LE.
      .gpu_sixteen_bit = false,
      .download_convert = "videoconvert",
      .audio_sink = {},
      .decoders = {{
          {{{"vah264dec", true}, {"avdec_h264", false}, {}}},
          {{{"vah265dec", true}, {"avdec_h265", false}, {}}},
          {{{"vavp9dec", true}, {"vp9dec", false}, {}}},
          {{{"vaav1dec", true}, {"dav1ddec", false}, {"av1dec", false}}},
          {{{"vavp8dec", true}, {"vp8dec", false}, {}}},
      }},
  };
  p.audio_sink = pulse_server_answers() ? "pulsesink" : "fakesink sync=true";
  return p;
}

}  // namespace

bool pulse_server_answers() {
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
    // A non-empty PULSE_SERVER decides alone, without falling back to the runtime folder.
    // "unix:/tmp/p" tries /tmp/p, whereas "tcp:host" answers false.
    std::string s = server;
    if (s.starts_with("unix:")) s = s.substr(5);
    return s.starts_with("/") && unix_socket_answers(s);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return unix_socket_answers(std::string(runtime) + "/pulse/native");
  return unix_socket_answers("/run/user/" + std::to_string(::getuid()) + "/pulse/native");
}

const ReceiveElementProfile& windows_receive_profile() {
  static const ReceiveElementProfile profile{
      .gpu_convert = "d3d11convert",
      .gpu_caps_feature = "(memory:D3D11Memory)",
      .gpu_sixteen_bit = true,
      .download_convert = "d3d11convert ! video/x-raw(memory:D3D11Memory),format={fmt} ! d3d11download",
      .audio_sink = "wasapi2sink low-latency=true",
      .decoders = {{
          {{{"d3d11h264dec", true}, {"avdec_h264", false}, {}}},
          {{{"d3d11h265dec", true}, {"avdec_h265", false}, {}}},
          {{{"d3d11vp9dec", true}, {"vp9dec", false}, {}}},
          {{{"d3d11av1dec", true}, {"dav1ddec", false}, {"av1dec", false}}},
          {{{"d3d11vp8dec", true}, {"vp8dec", false}, {}}},
      }},
  };
  return profile;
}

const ReceiveElementProfile& linux_receive_profile() {
  // Initialising a local static is thread-safe, so concurrent first callers wait for one probe of
  // the server.
  static const ReceiveElementProfile profile = make_linux_profile();
  return profile;
}

const ReceiveElementProfile& receive_profile() { return linux_receive_profile(); }

std::string_view audio_sink_element(const ReceiveElementProfile& profile) {
  std::string_view s = profile.audio_sink;
  // Without a space, find gives npos and the whole text is returned. The view points into the
  // profile, which must outlive it.
  return s.substr(0, s.find(' '));
}

}  // namespace tavimo::decode
