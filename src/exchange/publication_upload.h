// The upload stream of one publication attempt: the pull source from which the
// write executor draws every immutable object the new head needs, in this order,
// each once:
//
//   pieces/<d>     the piece envelope of every piece to send, in list order: its
//                  bytes read through the prepared sync's piece reader (checked
//                  against d), compressed and, with a key, sealed
//   chunks/<d>     the chunk objects to send, in list order (the plan's bytes)
//   proofs/<d>     the new ancestry proof
//   manifests/<d>  the plan's manifest
//   revisions/<d>  the plan's revision
//
// Lists by mode:
//   normal    the plan's new pieces and touched chunks: only what the frozen
//             commits wrote; the base's objects are in the bucket already
//   complete  every distinct piece and chunk object of the final image, after a
//             lost swap showed the base revision under a new head epoch or state
//             (its objects may have been collected meanwhile); a piece the local
//             reader lacks is read from the base revision at the lowest page index
//             that holds it
//
// Pieces are read and encoded ahead of the executor by a bounded window of encoder
// threads ("quorvel_runtime-piece-encode-<n>"), handed out strictly in list order,
// so at most a window of encoded pieces waits in memory besides the executor's own
// pending objects. A large revision is checked against its name by a thread of the
// stream's own meanwhile. The first failing object (in stream order) ends the stream with
// its error. A stream is single-use and drawn from one thread; its destructor stops
// and joins its encoder threads.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/prepared_sync.h"
#include "exchange/publication_encoding_window.h"
#include "exchange/remote_reader.h"
#include "platform/threads.h"
#include "transfer/immutable_write_pool.h"
#include "values/domain.h"

namespace quorvel::exchange {

enum class UploadMode { Normal, Complete };

// The encoded ancestry proof of an attempt and the digest its head names.
struct EncodedProof {
  values::Digest digest;
  base::Bytes bytes;
};

// Failures of the objects (each ends the stream): the piece reader's errors and
// contract_violation "piece is outside the immutable sync snapshot", integrity_error
// "prepared piece bytes disagree with their digest"; integrity_error "immutable
// local piece is missing: <d>" (normal mode; complete mode without base or for a
// new piece); contract_violation "complete upload piece is outside the prepared
// base"; the base piece read's errors; the piece codec's wire errors converted;
// integrity_error "ancestry proof name disagrees with its bytes", "revision manifest
// name disagrees with its bytes", "revision name disagrees with its bytes". An
// encoder's panic is rethrown on the drawing thread.
class PublicationUploadStream final : public transfer::UploadSource {
 public:
  // `prepared` and `base_reader` must outlive the stream; the reader is used only
  // in complete mode, one base piece read at a time.
  PublicationUploadStream(const branch::PreparedSync& prepared, EncodedProof proof,
                          UploadMode mode, RemoteReader& base_reader, PieceEncoding encoding);
  ~PublicationUploadStream() override;
  PublicationUploadStream(const PublicationUploadStream&) = delete;
  PublicationUploadStream& operator=(const PublicationUploadStream&) = delete;

  base::Result<std::optional<transfer::UploadObject>> next() override;

  // The piece digests and chunk objects this stream sends, in order.
  const std::vector<values::Digest>& pieces() const { return pieces_; }
  const std::vector<branch::ChunkObject>& chunk_objects() const { return chunks_; }

 private:
  enum class Stage { Pieces, Chunks, Proof, Manifest, Revision, Done };

  base::Result<transfer::UploadObject> encode_piece(std::size_t position) const;
  base::Result<base::Bytes> piece_plaintext(const values::Digest& digest) const;

  const branch::PreparedSync& prepared_;
  EncodedProof proof_;
  const UploadMode mode_;
  RemoteReader& base_reader_;
  mutable std::mutex base_reader_mutex_;  // one base piece read at a time
  const std::vector<values::Digest>& pieces_;
  const std::vector<branch::ChunkObject>& chunks_;
  // Complete mode: each non-new digest of the image at the lowest page holding it.
  std::map<values::Digest, std::uint64_t> base_pages_;
  std::unique_ptr<PieceEncodingWindow> window_;
  Stage stage_ = Stage::Pieces;
  std::size_t chunk_cursor_ = 0;
  // A large revision's bytes are checked against its name on a thread of their own
  // while the pieces are encoded; the verdict is taken when the revision's turn
  // comes (and the check is made there when no thread could be started).
  std::optional<bool> revision_matches_;
  std::thread revision_check_;
};

}  // namespace quorvel::exchange
