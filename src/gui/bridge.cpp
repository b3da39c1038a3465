/*
 * Checks text messages from page WebSockets and queues each valid one as a call that a single
 * worker thread runs through Operations. The result goes back only to the session that asked.
 * PageLink callbacks are encoded once and sent to every live session. sessions_ holds weak
 * pointers, so a session that has gone away is skipped at send time and pruned on leave(). start()
 * needs the bridge to be owned by a shared_ptr for weak_from_this(). Once stop() sets closed_,
 * join, reply and broadcast do nothing.
 */
#include "gui/bridge.h"

#include <cmath>

#include "base/logging.h"
#include "base/page_link.h"
#include "gui/json_limits.h"
#include "gui/operations.h"
#include "gui/websocket_session.h"

namespace vemo::gui {
namespace {

// Enough for any burst a page makes; beyond it calls fail back at once.
constexpr std::size_t kMaxPendingCalls = 256;
// The page's deepest call (update_config with a channel's connection
// parameters) is under ten levels.
constexpr std::size_t kMaxMessageDepth = 32;

// Serialised once into a shared string so a broadcast hands the same buffer to every session;
// invalid UTF-8 is replaced instead of throwing.
std::shared_ptr<const std::string> encode(const Json& message) {
  return std::make_shared<const std::string>(
      message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Every failure reply has this shape; id is null when the message could not be read far enough to
// find one.
Json failed(const Json& id, std::string_view error) {
  return Json{{"type", "result"}, {"id", id}, {"ok", false}, {"error", error}};
}

}  // namespace

// Builds a copy and does not edit in place; integers, strings, booleans and null fall to the
// default case unchanged, so [1.5, NaN] becomes [1.5, null].
Json to_plain(const Json& value) {
  switch (value.type()) {
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return nullptr;
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? value : Json(nullptr);
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& v : value) out.push_back(to_plain(v));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) out[k] = to_plain(v);
      return out;
    }
    default:
      return value;
  }
}

Bridge::Bridge(Operations& operations, PageLink& page) : operations_(operations), page_(page) {}

Bridge::~Bridge() { stop(); }

void Bridge::start() {
  // stop() ends this thread through request_stop(), which also wakes the condition wait in
  // run_calls.
  worker_ = std::jthread([this](std::stop_token stop) { run_calls(stop); });
  // The transport holds the bridge weakly: a callback racing with stop() finds
  // either a live bridge or nothing.
  std::weak_ptr<Bridge> weak = weak_from_this();
  page_.set_transport([weak](std::string_view function, const Json& args) {
    if (auto self = weak.lock()) self->broadcast_callback(function, args);
  });
}

// The transport goes first so no new broadcast can start; only the first call gets past closed_.
// Sessions are closed after the lock is released.
void Bridge::stop() {
  page_.set_transport(nullptr);
  std::vector<std::shared_ptr<WebSocketSession>> open;
  {
    std::unique_lock lock(sessions_mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& w : sessions_) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    sessions_.clear();
  }
  for (auto& s : open) s->close();
  // A thread cannot join itself, so when stop() runs on the worker it skips the join.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    worker_.request_stop();
    worker_.join();
  }
}

void Bridge::join(const std::shared_ptr<WebSocketSession>& session) {
  std::unique_lock lock(sessions_mutex_);
  if (closed_) return;
  sessions_.push_back(session);
}

// The argument is unused: every expired entry is pruned, which drops the leaving session once its
// last owner has let go.
void Bridge::leave(WebSocketSession*) {
  {
    std::unique_lock lock(sessions_mutex_);
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  }
  LOG_INFO("window closed");
}

std::size_t Bridge::page_count() const {
  std::shared_lock lock(sessions_mutex_);
  std::size_t n = 0;
  for (const auto& w : sessions_) n += w.expired() ? 0 : 1;
  return n;
}

void Bridge::on_text(const std::shared_ptr<WebSocketSession>& session, std::string text) {
  // Checked on the text: a deep document must not reach the parser, nor the
  // copies and the reply that would follow it.
  if (text_nested_deeper_than(text, kMaxMessageDepth)) {
    reply(session, failed(nullptr, "message nested more than " +
                                       std::to_string(kMaxMessageDepth) + " levels deep"));
    return;
  }
  // With exceptions off, bad text yields a discarded value instead of throwing.
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    reply(session, failed(nullptr, "malformed message"));
    return;
  }
  // Read before the remaining checks so their error replies can carry the caller's id.
  Json id = msg.contains("id") ? to_plain(msg["id"]) : Json(nullptr);
  auto type = msg.find("type");
  auto op = msg.find("op");
  if (type == msg.end() || *type != "call" || op == msg.end() || !op->is_string()) {
    reply(session, failed(id, "malformed call"));
    return;
  }
  // A missing args field counts as an empty list.
  Json args = msg.value("args", Json::array());
  if (!args.is_array()) {
    reply(session, failed(id, "args must be a list"));
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    // At the limit the failure reply is sent after the queue lock is released.
    if (queue_.size() < kMaxPendingCalls) {
      queue_.push_back(Call{session, std::move(id), op->get<std::string>(), std::move(args)});
      queue_cv_.notify_one();
      return;
    }
  }
  reply(session, failed(id, "too many pending calls"));
}

void Bridge::run_calls(std::stop_token stop) {
  while (true) {
    Call call;
    {
      std::unique_lock lock(queue_mutex_);
      // Returns false only when stop is requested and the queue is empty, so calls still queued
      // are run first; reply drops their results once closed_ is set.
      if (!queue_cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    Json result;
    // Every exception becomes a failed reply, so one bad operation never ends the worker.
    try {
      Json value = operations_.call(call.op, call.args);
      result = Json{{"type", "result"}, {"id", call.id}, {"ok", true}, {"value", to_plain(value)}};
    } catch (const std::exception& e) {
      LOG_DEBUG("operation {} failed: {}", call.op, e.what());
      result = failed(call.id, e.what());
    } catch (...) {
      result = failed(call.id, "unknown failure");
    }
    reply(call.session, result);
  }
}

void Bridge::reply(const std::weak_ptr<WebSocketSession>& session, const Json& message) {
  auto text = encode(message);
  // The session is locked before the shared lock is taken; sending while holding the lock keeps
  // stop() from closing sessions between the closed_ check and the send.
  std::shared_ptr<WebSocketSession> s = session.lock();
  {
    std::shared_lock lock(sessions_mutex_);
    if (closed_ || !s) return;
    s->send(std::move(text), false);
  }
}

void Bridge::broadcast_callback(std::string_view function, const Json& args) {
  // Built and encoded before any lock is taken, so the work is done once for all pages.
  auto text = encode(Json{{"type", "callback"}, {"fn", function}, {"args", to_plain(args)}});
  std::vector<std::shared_ptr<WebSocketSession>> pages;
  {
    std::shared_lock lock(sessions_mutex_);
    if (closed_) return;
    for (const auto& w : sessions_) {
      if (auto s = w.lock()) pages.push_back(std::move(s));
    }
    // Posting only queues the write; holding the lock keeps stop() from
    // tearing the io side down in between.
    for (auto& s : pages) s->send(text, true);
  }
  // The last reference to a closing session may drop here, outside the lock.
}

}  // namespace vemo::gui
