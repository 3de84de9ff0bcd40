// Byte layouts written here (canonical JSON, keys in ascending byte order):
//
//   statement          {"params":"<base64>","sql":"<text>"}
//   checked statement  {"outcome":<predicate>,"params":"<base64>","sql":"<text>"}
//   plain recipe       {"statements":[<statement>,...],"transaction_id":"<text>"}
//   checked recipe     {"context":"<text>"|null,"format":2,"settings":["<pragma>",...],
//                       "statements":[<checked statement>,...],"transaction_id":"<text>"}
//                      "settings" only when there is at least one setting
//   observation        {"extended":<i32>,"in_transaction":0|1,"phase":"<phase>",
//                       "primary":<i32>,"readonly":null|0|1,"step_entered":0|1}
//   observed           {"observation":<observation>,"tag":"observed"}
//   non_replayable     {"observation":<observation>,"reason":"<text>","tag":"non_replayable"}
//   physical commit    {"tag":"physical_commit"}
#include "values/recipe_json_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "values/base64.h"
#include "values/canonical_json.h"
#include "values/parallel_runs.h"
#include "values/recipe_records.h"

namespace quorvel::values {
namespace {

// Appends text that needs no escaping: the fixed punctuation and keys below.
void raw(std::string_view text, base::Bytes& out) { out.insert(out.end(), text.begin(), text.end()); }

void write_flag(bool flag, base::Bytes& out) { out.push_back(flag ? '1' : '0'); }

void write_observation(const ExecutionObservation& o, base::Bytes& out) {
  raw("{\"extended\":", out);
  canonical_json_write_integer(o.extended, out);
  raw(",\"in_transaction\":", out);
  write_flag(o.in_transaction, out);
  raw(",\"phase\":", out);
  canonical_json_write_string(execution_phase_text(o.phase), out);
  raw(",\"primary\":", out);
  canonical_json_write_integer(o.primary, out);
  raw(",\"readonly\":", out);
  if (o.readonly) {
    write_flag(*o.readonly, out);
  } else {
    raw("null", out);
  }
  raw(",\"step_entered\":", out);
  write_flag(o.step_entered, out);
  out.push_back('}');
}

}  // namespace

void write_statement_predicate_json(const StatementPredicate& predicate, base::Bytes& out) {
  if (const auto* observed = std::get_if<StatementPredicate::Observed>(&predicate.value)) {
    raw("{\"observation\":", out);
    write_observation(observed->observation, out);
    raw(",\"tag\":\"observed\"}", out);
  } else if (const auto* refused =
                 std::get_if<StatementPredicate::NonReplayable>(&predicate.value)) {
    raw("{\"observation\":", out);
    write_observation(refused->observation, out);
    raw(",\"reason\":", out);
    canonical_json_write_string(refused->reason, out);
    raw(",\"tag\":\"non_replayable\"}", out);
  } else {
    raw("{\"tag\":\"physical_commit\"}", out);
  }
}

void write_statement_json(const RecipeStatement& statement, const StatementPredicate* outcome,
                          base::Bytes& out) {
  out.push_back('{');
  if (outcome != nullptr) {
    raw("\"outcome\":", out);
    write_statement_predicate_json(*outcome, out);
    out.push_back(',');
  }
  // The base64 alphabet and "=" need no escaping: the text goes in as it is.
  raw("\"params\":\"", out);
  statement.params.append_base64(out);
  raw("\",\"sql\":", out);
  canonical_json_write_string(statement.sql, out);
  out.push_back('}');
}

namespace {

// The recipe object up to and including the "[" of its statements.
void write_recipe_head(const Recipe& recipe, base::Bytes& out) {
  out.push_back('{');
  if (recipe.outcomes()) {
    raw("\"context\":", out);
    if (recipe.context()) {
      canonical_json_write_string(*recipe.context(), out);
    } else {
      raw("null", out);
    }
    raw(",\"format\":", out);
    canonical_json_write_integer(kCheckedRecipeFormat, out);
    if (!recipe.settings().empty()) {
      raw(",\"settings\":[", out);
      bool first = true;
      for (const std::string& setting : recipe.settings()) {
        if (!first) out.push_back(',');
        first = false;
        canonical_json_write_string(setting, out);
      }
      out.push_back(']');
    }
    out.push_back(',');
  }
  raw("\"statements\":[", out);
}

// Statements [begin, end) of the recipe, each but the recipe's first after a ",".
void write_recipe_statements(const Recipe& recipe, std::size_t begin, std::size_t end, base::Bytes& out) {
  const auto& statements = recipe.statements();
  const auto& outcomes = recipe.outcomes();
  for (std::size_t i = begin; i < end; ++i) {
    if (i != 0) out.push_back(',');
    const StatementPredicate* outcome = nullptr;
    if (outcomes) {
      // A checked Recipe holds one outcome per statement by construction; anything
      // else is memory corruption, not an input error.
      if (i >= outcomes->size()) std::abort();
      outcome = &(*outcomes)[i];
    }
    write_statement_json(statements[i], outcome, out);
  }
}

// The rest of the recipe object after its last statement.
void write_recipe_tail(const Recipe& recipe, base::Bytes& out) {
  raw("],\"transaction_id\":", out);
  canonical_json_write_string(recipe.transaction_id(), out);
  out.push_back('}');
}

std::size_t statement_size_hint(const RecipeStatement& statement) {
  constexpr std::size_t kPerStatement = 200;
  return kPerStatement + statement.sql.size() + (statement.params.size() + 2) / 3 * 4;
}

// Below this many bytes (by the size hints) a recipe list is written on one thread.
constexpr std::size_t kParallelWriteBytes = std::size_t{4} << 20;
// The smallest run of statements one thread writes at a time.
constexpr std::size_t kMinRunBytes = std::size_t{256} << 10;

// A run of statements of one recipe, with the recipe's head before it when it
// starts the recipe and its tail after it when it ends it.
struct WriteRun {
  std::size_t recipe = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

void write_one_recipe(const Recipe& recipe, base::Bytes& out) {
  write_recipe_head(recipe, out);
  write_recipe_statements(recipe, 0, recipe.statements().size(), out);
  write_recipe_tail(recipe, out);
}

// The recipes' objects joined by ",", inside "[" and "]" when `array`; with
// `digest` given, fed what `out` holds on entry and then the new bytes (see
// write_recipe_array_json). Past kParallelWriteBytes the statements are written in
// runs on several threads and joined in order: the bytes are those of one thread.
void write_recipes(std::span<const Recipe> recipes, bool array, base::Bytes& out, Sha256Builder* digest) {
  std::size_t total = array ? 2 : 0;
  for (const Recipe& recipe : recipes) total += recipe_json_size_hint(recipe) + 1;
  const std::size_t workers = record_worker_count();
  if (total < kParallelWriteBytes || workers <= 1) {
    out.reserve(out.size() + total);
    if (array) out.push_back('[');
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      if (i != 0) out.push_back(',');
      write_one_recipe(recipes[i], out);
    }
    if (array) out.push_back(']');
    if (digest != nullptr) digest->update(out);
    return;
  }

  // Runs of about an eighth of a thread's share each, cut at statement boundaries,
  // so that one large transaction is split as well as many small ones.
  const std::size_t run_bytes = std::max(kMinRunBytes, total / (workers * 8));
  std::vector<WriteRun> runs;
  for (std::size_t r = 0; r < recipes.size(); ++r) {
    const auto& statements = recipes[r].statements();
    std::size_t begin = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      bytes += statement_size_hint(statements[i]);
      if (bytes >= run_bytes && i + 1 < statements.size()) {
        runs.push_back(WriteRun{r, begin, i + 1});
        begin = i + 1;
        bytes = 0;
      }
    }
    runs.push_back(WriteRun{r, begin, statements.size()});
  }

  std::vector<base::Bytes> parts(runs.size());
  // The hashing thread takes part i once its writer has marked it ready, in order.
  const auto ready = std::make_unique<std::atomic<bool>[]>(parts.size());
  // Set when this call unwinds (a failed allocation in a writer): the hashing thread
  // stops at the next part instead of waiting for parts no writer will finish.
  std::atomic<bool> abandoned{false};
  std::exception_ptr hash_failure;
  std::jthread hasher;
  if (digest != nullptr) {
    digest->update(out);
    if (array) digest->update(base::as_bytes("["));
    try {
      hasher = std::jthread([&] {
        try {
          for (std::size_t i = 0; i < parts.size(); ++i) {
            ready[i].wait(false, std::memory_order_acquire);
            if (abandoned.load(std::memory_order_acquire)) return;
            digest->update(parts[i]);
          }
        } catch (...) {
          hash_failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // Hashed after the join instead.
    }
  }
  // Declared after the hashing thread, so destroyed first: on unwinding it releases
  // the thread from its wait before the thread is joined.
  struct ReleaseHasher {
    std::jthread& hasher;
    std::atomic<bool>& abandoned;
    std::atomic<bool>* ready;
    std::size_t count;
    ~ReleaseHasher() {
      if (!hasher.joinable()) return;
      abandoned.store(true, std::memory_order_release);
      for (std::size_t i = 0; i < count; ++i) {
        ready[i].store(true, std::memory_order_release);
        ready[i].notify_one();
      }
      hasher.join();
    }
  };
  const ReleaseHasher release_hasher{hasher, abandoned, ready.get(), parts.size()};
  run_parallel(runs.size(), workers, [&](std::size_t i) {
    const WriteRun& run = runs[i];
    const Recipe& recipe = recipes[run.recipe];
    base::Bytes& part = parts[i];
    std::size_t hint = 0;
    for (std::size_t s = run.begin; s < run.end; ++s) hint += statement_size_hint(recipe.statements()[s]);
    part.reserve(hint + 256);
    const bool head = run.begin == 0;
    if (head && run.recipe != 0) part.push_back(',');
    if (head) write_recipe_head(recipe, part);
    write_recipe_statements(recipe, run.begin, run.end, part);
    if (run.end == recipe.statements().size()) write_recipe_tail(recipe, part);
    ready[i].store(true, std::memory_order_release);
    ready[i].notify_one();
  });

  // Joined in order: every part copied to its place by the same threads.
  // `size` is where the parts end; `end` adds the closing "]" of an array.
  std::vector<std::size_t> offsets(parts.size());
  if (array) out.push_back('[');
  std::size_t size = out.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    offsets[i] = size;
    size += parts[i].size();
  }
  const std::size_t end = size + (array ? 1 : 0);
  // The new bytes are written by several threads below; their pages are first
  // touched by those threads too, so the first-touch cost of a large fresh buffer
  // is not paid on one thread by the zero fill of resize().
  if (out.capacity() < end) out.reserve(end);
  {
    constexpr std::size_t kTouchBlock = std::size_t{1} << 21;
    constexpr std::size_t kPage = 4096;
    std::uint8_t* const data = out.data();
    const std::size_t from = out.size();
    const std::size_t blocks = (end - from + kTouchBlock - 1) / kTouchBlock;
    run_parallel(blocks, workers, [&](std::size_t b) {
      const std::size_t stop = std::min(end, from + (b + 1) * kTouchBlock);
      for (std::size_t at = from + b * kTouchBlock; at < stop; at += kPage) {
        reinterpret_cast<volatile std::uint8_t*>(data)[at] = 0;
      }
    });
  }
  out.resize(end);
  if (array) out[size] = ']';
  // The parts are freed only once the hashing thread is done with them.
  run_parallel(parts.size(), workers, [&](std::size_t i) {
    if (!parts[i].empty()) std::memcpy(out.data() + offsets[i], parts[i].data(), parts[i].size());
    if (digest == nullptr) base::Bytes().swap(parts[i]);
  });
  if (digest != nullptr) {
    if (hasher.joinable()) {
      hasher.join();
      if (hash_failure) std::rethrow_exception(hash_failure);
    } else {
      for (const base::Bytes& part : parts) digest->update(part);
    }
    if (array) digest->update(base::as_bytes("]"));
    run_parallel(parts.size(), workers, [&](std::size_t i) { base::Bytes().swap(parts[i]); });
  }
}

}  // namespace

void write_recipe_json(const Recipe& recipe, base::Bytes& out) {
  write_recipes(std::span<const Recipe>(&recipe, 1), false, out, nullptr);
}

void write_recipe_array_json(std::span<const Recipe> recipes, base::Bytes& out, Sha256Builder* digest) {
  write_recipes(recipes, true, out, digest);
}

std::size_t recipe_json_size_hint(const Recipe& recipe) {
  // Fixed text per statement (keys, punctuation, a predicate object) plus the
  // variable parts; escapes may make the real text a little longer.
  std::size_t size = 128 + recipe.transaction_id().size();
  if (recipe.context()) size += recipe.context()->size();
  for (const std::string& setting : recipe.settings()) size += setting.size() + 3;
  for (const RecipeStatement& statement : recipe.statements()) size += statement_size_hint(statement);
  return size;
}

}  // namespace quorvel::values
