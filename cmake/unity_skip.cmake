# Sources that compile on their own in unity builds (see cmake/tavimo.cmake), repository-relative: files
# whose private names collide with another file of their target. Renaming the names is better; an entry
# here is the quick way out.
set(TAVIMO_UNITY_SKIP
  app/session/direct_legs.cpp         # Asio coroutines: a heavy batch under ASan
  app/session/direct_setup.cpp        # Asio coroutines: a heavy batch under ASan
  app/session/direct_signalling.cpp   # Asio coroutines; is_own_stream and ignored, as in media_routes.cpp
  app/session/reconnect.cpp           # Asio coroutines: a heavy batch under ASan
  app/session/reconnect_select.cpp    # Asio coroutines: a heavy batch under ASan
  app/session/server_messages.cpp     # Asio coroutines: a heavy batch under ASan
  media/gst_rtp_av1_pay.cpp      # element boilerplate shared with gst_rtp_av1_depay.cpp
  platform/url_scheme.cpp        # split_lines, as in shortcut.cpp
  protocol/control.cpp           # kKindNames, as in client_message.cpp
  protocol/server_message.cpp    # kKindNames and debug_body, as in client_message.cpp
  testing/room_server/connection.cpp   # Beast websocket server: heavy under ASan
  testing/room_server/connection_tls.cpp  # the same over TLS
  testing/room_server/room_server.cpp  # Asio, with the server's inside
  app/decode/gpu_frames.cpp      # GStreamer's GL headers declare GL types of their own
  app/capture/local_preview.cpp  # release_pipeline, as in publish_pipeline.cpp
  tests/app/session/script_server.cpp  # Beast websocket server: -Wmaybe-uninitialized inside Beast in a batch
  tests/protocol/reverse_direction_test.cpp  # room(), as in client_message_test.cpp
  tests/protocol/server_message_test.cpp     # room(), as in client_message_test.cpp
  tests/integration/x11/transmit_side_x11_test.cpp  # Xlib's ClientMessage macro (leg_x11_test.cpp) breaks protocol::ClientMessage
  tests/integration/x11/hotkeys_x11_test.cpp  # Xlib's macros (Success, None) would reach the next file of its batch
  tests/integration/x11/x11_injection_x11_test.cpp  # the same
  tests/integration/x11/selfguard_x11_test.cpp  # the same
  tests/integration/x11/keyhook_x11_test.cpp  # the same
)
