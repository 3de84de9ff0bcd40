// Helpers for the statement tests: a local runtime session opened through the
// Runtime ABI exports as a host would, held by an SDK session holder, and runtime
// buffers registered as the runtime registers its answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/runtime_buffers.h"
#include "sdk/runtime_client.h"
#include "sdk/statement_target.h"
#include "support/temp_dir.h"

namespace quorvel::sdk::test {

// A configured local session on a fresh directory (WAL profile), with its holder.
// The holder's last reference closes and releases the session.
struct LocalSession {
  ::quorvel::testing::TempDir dir;
  std::shared_ptr<SessionHolder> holder;

  LocalSession() {
    const std::string root = dir.path();
    const std::string client = "client-1";
    OpenOptionsV1 options;
    quorvel_runtime_open_options_init_v1(&options);
    options.root = reinterpret_cast<const std::uint8_t*>(root.data());
    options.root_len = root.size();
    options.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    options.client_id_len = client.size();
    options.engine_profile = 2;
    AttachmentOptionsV1 attachment;
    quorvel_runtime_attachment_options_init_v1(&attachment);
    std::uint64_t session = 0;
    const auto opened = call_runtime([&](ErrorV1* error) {
      return quorvel_runtime_session_open_configured_v1(&options, &attachment, &session, error);
    });
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    holder = std::make_shared<SessionHolder>(session, SessionHolder::Settings{});
  }

  // A further runtime connection of the session, as its target.
  std::shared_ptr<ConnectionStatementTarget> connect() const {
    AttachmentOptionsV1 attachment;
    quorvel_runtime_attachment_options_init_v1(&attachment);
    std::uint64_t connection = 0;
    const auto connected = call_runtime([&](ErrorV1* error) {
      return quorvel_runtime_session_connect_v1(holder->session(), &attachment, nullptr, &connection, error);
    });
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().message);
    return std::make_shared<ConnectionStatementTarget>(holder, connection);
  }
};

// Registers `bytes` in the runtime's buffer registry, as an export answers.
inline RuntimeBuffer registered_buffer(const base::Bytes& bytes) {
  auto buffer = runtime_abi::register_runtime_buffer(bytes);
  EXPECT_TRUE(buffer.has_value());
  return buffer.value_or(RuntimeBuffer{});
}

// Whether a buffer token is still registered (releasing it if it was, which the
// test then reports as a leak).
inline bool token_still_registered(std::uint64_t token) {
  return quorvel_runtime_buffer_release_v1(token, nullptr) == 0;
}

}  // namespace quorvel::sdk::test
