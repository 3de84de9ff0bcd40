// PreparedRebase is what a rebase or resync preparation hands its caller: the rebase
// state the branch now holds in phase staged, the remote view the preparation read
// the target through (absent when the rebase was rebuilt from the branch after a
// restart), and whether the remote head simply was the local base (a resync with
// nothing staged and nothing to replay).
//
// The registered form (runtime_abi::PreparedRebase, named by a prepared-rebase
// token) keeps the prepared rebase under its capability lock: the application of a
// prepared rebase holds that lock for its whole length, so two applications of one
// token run one after the other, and only a successful application takes the
// template out.
//
// Plain values; the registered form is shared by the registry and the callers that
// looked it up, and its members are touched only under the capability lock.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"
#include "branch/rebase_state.h"
#include "session/remote_reader_template.h"

namespace quorvel::rebase {

using RemoteReaderTemplateRef = std::shared_ptr<session::RemoteReaderTemplate>;

struct PreparedRebase {
  branch::RebaseState state;  // phase staged
  RemoteReaderTemplateRef remote_template;  // null when rebuilt from durable state
  bool head_is_base = false;
};

}  // namespace quorvel::rebase

namespace quorvel::runtime_abi {

struct PreparedRebase {
  explicit PreparedRebase(rebase::PreparedRebase prepared_rebase) : prepared(std::move(prepared_rebase)) {}
  PreparedRebase(const PreparedRebase&) = delete;
  PreparedRebase& operator=(const PreparedRebase&) = delete;

  // "prepared-rebase capability lock is poisoned" once a holder panicked.
  base::PoisonableMutex capability{"prepared-rebase capability"};
  rebase::PreparedRebase prepared;  // guarded by capability
};

}  // namespace quorvel::runtime_abi
