/*
 * Runs a scriptable websocket room server on one io_context thread and lets other threads drive
 * it. Client text goes through on_text, which records it, offers it to an intercept and then hands
 * it to the rooms; answers come back through Impl::send, which records them too. Connections,
 * rooms and the media plane are used on the server thread, so the scripting calls post their work
 * there and wait. The record and the list of connected clients are shared under a mutex instead,
 * which is how expect, wait_clients and recorded read them directly.
 */
#include "testing/room_server/room_server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>

#include <future>

#include "testing/room_server/rooms.hpp"
#include "testing/room_server/server_impl.hpp"

namespace tavimo::room_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Runs `f` on the server thread and waits for its result.
template <class F>
auto on_thread(RoomServer::Impl& impl, F&& f) -> decltype(f()) {
  using R = decltype(f());
  // The lambda may capture by reference because this frame stays blocked in get() until the work
  // has run. Calling this from the server thread itself, for example inside an intercept handler,
  // would wait forever: the posted work could not start.
  std::promise<R> done;
  auto result = done.get_future();
  asio::post(impl.io, [&] {
    if constexpr (std::is_void_v<R>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  return result.get();
}

}  // namespace

RoomServer::Impl::Impl() = default;
RoomServer::Impl::~Impl() = default;

void RoomServer::Impl::opened(const std::shared_ptr<Connection>& c) {
  connections[c->id()] = c;
  // The lock covers only what waiting threads read; `connections` belongs to the server thread.
  // Ids stay in `connected` after a client leaves, so wait_clients counts arrivals, not open
  // connections.
  std::lock_guard lock(mutex);
  connected.push_back(c->id());
  changed.notify_all();
}

void RoomServer::Impl::closed(ClientId client) {
  rooms->gone(client);
  connections.erase(client);
}

void RoomServer::Impl::on_text(const std::shared_ptr<Connection>& c, std::string text) {
  // Held text is neither parsed nor recorded, so expect does not see it until the stall ends.
  if (stalled) {
    held.emplace_back(c, std::move(text));
    return;
  }
  auto message = protocol::parse_client_message(text);
  // Recorded before the intercept runs, so a swallowed message can still be expected. Unreadable
  // text is recorded with an empty kind.
  note(c->id(), true, message ? std::string(message->tag()) : std::string(), std::move(text));
  if (!message) {
    // The error names the fault, never the text (it may hold a token).
    rooms->unreadable(c->id(), message.error().message());
    return;
  }
  if (auto it = intercepts.find(std::string(message->tag())); it != intercepts.end()) {
    if (it->second(c->id(), *message) == Verdict::Swallow) return;
  }
  rooms->message(c->id(), *message);
}

void RoomServer::Impl::note(ClientId client, bool incoming, std::string kind, std::string text) {
  std::lock_guard lock(mutex);
  // Entries are only ever appended: the cursors of expect are indexes into this vector.
  record.push_back(Recorded{client, incoming, std::move(kind), std::move(text)});
  changed.notify_all();
}

void RoomServer::Impl::send(ClientId client, const protocol::ServerMessage& message) {
  auto it = connections.find(client);
  if (it == connections.end() || !it->second->open()) return;
  std::string text = message.to_json();
  note(client, false, std::string(message.tag()), text);
  it->second->send(std::move(text));
}

void RoomServer::Impl::close(ClientId client, std::uint16_t code, std::string_view reason) {
  if (auto it = connections.find(client); it != connections.end()) it->second->close(code, std::string(reason));
}

// ---- the public face ----

RoomServer::RoomServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RoomServer::~RoomServer() {
  on_thread(*impl_, [&] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& [id, c] : impl_->connections) c->drop();
    impl_->connections.clear();
    impl_->hanging.clear();
    impl_->held.clear();
    // run() returns once this handler ends, and the handler still sets the promise on its way out,
    // so the caller wakes and can join.
    impl_->io.stop();
  });
  impl_->thread.join();
  // Handlers still queued own connections; they go with the io_context, before the media plane.
  impl_->rooms.reset();
  impl_->media.reset();
}

std::expected<std::unique_ptr<RoomServer>, std::string> RoomServer::start(ServerOptions options,
                                                                          std::unique_ptr<MediaPlane> media) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (media) {
    impl->media = std::move(media);
  } else if (impl->options.media) {
    // The forwarder gets the server's own executor, so its work runs on the same thread as the
    // rooms.
    impl->media = make_forwarder_plane(impl->io.get_executor());
  } else {
    impl->media = std::make_unique<NoMediaPlane>();
  }
  // Any failure in here throws and becomes the error text. The thread has not started yet, so
  // dropping `impl` is enough to undo everything.
  try {
    if (impl->options.tls) {
      impl->tls.emplace(asio::ssl::context::tls_server);
      impl->tls->use_certificate_chain_file(impl->options.tls->certificate_chain);
      impl->tls->use_private_key_file(impl->options.tls->private_key, asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address(impl->options.host), impl->options.port);
    impl->acceptor.open(endpoint.protocol());
    // Has to be set before bind to have an effect on it.
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    // Read back from the socket because a requested port 0 becomes a real one only at bind.
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Rooms and plane refer to each other, so the plane is built first and learns of the rooms
  // through attach, before any client can be served.
  impl->rooms = std::make_unique<Rooms>(impl->options, *impl->media, *impl);
  impl->media->attach(*impl->rooms);
  impl->accept();
  // Moving the unique_ptr below leaves the Impl at the same address, so the thread may keep this
  // pointer. The RoomServer is built only once the thread exists, since its destructor posts work
  // and waits for it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<RoomServer>(new RoomServer(std::move(impl)));
}

std::uint16_t RoomServer::port() const { return impl_->port; }

std::string RoomServer::url() const {
  std::string host = impl_->options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port);
}

std::optional<std::string> RoomServer::expect(ClientId client, std::string_view kind, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // One cursor per client and kind, so expecting "offer" skips no "join". With joins of client 1
  // at indexes 0 and 3, the first call returns entry 0 and leaves the cursor at 1; the second
  // passes 1 and 2, returns entry 3 and leaves it at 4.
  std::size_t& cursor = impl_->expect_cursor[{client, std::string(kind)}];
  std::optional<std::string> found;
  impl_->changed.wait_for(lock, limit, [&] {
    for (; cursor < impl_->record.size(); ++cursor) {
      const Recorded& r = impl_->record[cursor];
      if (r.incoming && r.client == client && r.kind == kind) {
        found = r.text;
        // Returning skips the loop's own increment; without this the same message would be found
        // again.
        ++cursor;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<ClientId> RoomServer::wait_clients(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, limit, [&] { return impl_->connected.size() >= count; });
  // On a timeout this holds fewer than `count` ids, and it may hold more when others have
  // connected.
  return impl_->connected;
}

bool RoomServer::send(ClientId client, const protocol::ServerMessage& message) {
  return on_thread(*impl_, [&] {
    // True means the client is known here; Impl::send still skips a connection that is no longer
    // open.
    if (!impl_->connections.contains(client)) return false;
    impl_->send(client, message);
    return true;
  });
}

bool RoomServer::send_raw(ClientId client, std::string text) {
  return on_thread(*impl_, [&] {
    auto it = impl_->connections.find(client);
    if (it == impl_->connections.end()) return false;
    // Parsed only to label the record; text that does not parse is sent all the same.
    auto parsed = protocol::parse_server_message(text);
    impl_->note(client, false, parsed ? std::string(parsed->tag()) : std::string(), text);
    it->second->send(std::move(text));
    return true;
  });
}

void RoomServer::intercept(std::string kind, Intercept handler) {
  // Replaces an earlier handler of the same kind. The handler runs on the server thread, so it
  // must not call scripting methods that wait for that thread.
  on_thread(*impl_, [&] { impl_->intercepts[kind] = std::move(handler); });
}

bool RoomServer::drop(ClientId client) {
  return on_thread(*impl_, [&] {
    auto it = impl_->connections.find(client);
    if (it == impl_->connections.end()) return false;
    it->second->drop();
    return true;
  });
}

bool RoomServer::close(ClientId client, std::uint16_t code, std::string reason) {
  return on_thread(*impl_, [&] {
    auto it = impl_->connections.find(client);
    if (it == impl_->connections.end()) return false;
    it->second->close(code, std::move(reason));
    return true;
  });
}

void RoomServer::refuse(RefuseMode mode) {
  on_thread(*impl_, [&] {
    impl_->refusal = mode;
    // Any other mode also ends the holding of joins that NoJoined began.
    impl_->rooms->hold_joins(mode == RefuseMode::NoJoined);
  });
}

void RoomServer::stall(bool on) {
  on_thread(*impl_, [&] {
    impl_->stalled = on;
    if (on) return;
    // Held texts are replayed in arrival order within one handler, so newly read text cannot slip
    // between them. `stalled` is checked each round because on_text would put the text back in the
    // queue if it were set again.
    while (!impl_->held.empty() && !impl_->stalled) {
      auto [weak, text] = std::move(impl_->held.front());
      impl_->held.pop_front();
      // The queue does not keep connections alive; text from one that has gone or closed is
      // discarded.
      if (auto c = weak.lock(); c && c->open()) impl_->on_text(c, std::move(text));
    }
  });
}

void RoomServer::close_room(std::string_view room) {
  on_thread(*impl_, [&] { impl_->rooms->close_room(room); });
}

bool RoomServer::set_room_media(std::string_view room, bool on) {
  return on_thread(*impl_, [&] { return impl_->rooms->set_room_media(room, on); });
}

bool RoomServer::with_forwarder(const std::function<void(SfuPlane&)>& f) {
  return on_thread(*impl_, [&] {
    SfuPlane* sfu = forwarder_of(*impl_->media);
    if (sfu == nullptr) return false;
    // The reference is meant for use during `f` only, while the server thread is busy with it.
    f(*sfu);
    return true;
  });
}

std::vector<Recorded> RoomServer::recorded() const {
  // A copy taken under the lock, so the caller can walk it while the server keeps recording.
  std::lock_guard lock(impl_->mutex);
  return impl_->record;
}

std::optional<protocol::SessionId> RoomServer::session_of(ClientId client) const {
  return on_thread(*impl_, [&] { return impl_->rooms->session_of(client); });
}

std::optional<ClientId> RoomServer::client_of(protocol::SessionId session) const {
  return on_thread(*impl_, [&] { return impl_->rooms->client_of(session); });
}

}  // namespace tavimo::room_server
