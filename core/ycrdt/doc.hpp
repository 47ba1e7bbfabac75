#pragma once
// A CRDT document compatible with the Yjs model and its version-1 updates.
//
// Thread safety: a document admits any number of read transactions or one
// write transaction at a time; opening one blocks until it is granted. A
// thread must not open a transaction on a document while it holds one on it:
// that throws Error instead of waiting for itself. Several callers open their
// own. Handles (MapRef, ArrayRef, TextRef) may be used only inside a
// transaction.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/ycrdt/encoding.hpp"
#include "core/ycrdt/error.hpp"
#include "core/ycrdt/id.hpp"
#include "core/ycrdt/utils/fair_shared_mutex.hpp"
#include "core/ycrdt/types/array.hpp"
#include "core/ycrdt/types/map.hpp"
#include "core/ycrdt/types/text.hpp"

namespace vellumtide::ycrdt {

struct DocState;
struct TxnState;

using Origin = std::optional<std::string>;
// Called at the commit of every write transaction that changed the document,
// on the committing thread, before the write lock is released. So an observer
// may not open a transaction on its document, create roots through the Doc,
// or register or remove observers (each throws Error); it hands the update on
// instead. An observer that throws does not keep the others from the update:
// commit() rethrows the first error once all have run and the lock is
// released, and the change stays made.
using UpdateObserver = std::function<void(const Origin& origin, const Bytes& update)>;

struct DocOptions {
  std::optional<std::uint64_t> client_id;  // random 32-bit when absent
  bool gc = true;                          // garbage-collect deleted content
};

// What every transaction gives readers.
class Txn {
 public:
  // Throws Error once the transaction was committed or moved from.
  DocState& state() const {
    if (state_ == nullptr)
      throw Error("the transaction was committed or moved from");
    return *state_;
  }

 protected:
  explicit Txn(DocState* state) : state_(state) {}
  DocState* state_;
};

class ReadTxn : public Txn {
 public:
  ReadTxn(DocState* state, FairSharedMutex& mutex);
  ReadTxn(ReadTxn&& other) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ~ReadTxn();

 private:
  std::shared_lock<FairSharedMutex> lock_;
};

class WriteTxn : public Txn {
 public:
  WriteTxn(DocState* state, FairSharedMutex& mutex, Origin origin);
  WriteTxn(WriteTxn&& other) noexcept;
  WriteTxn& operator=(WriteTxn&&) = delete;
  // Commits if commit() was not called.
  ~WriteTxn();

  // Decodes and integrates a version-1 update. Throws DecodeError or
  // UpdateError, and then the document is unchanged. Structs and deletes
  // whose dependencies are missing wait in the document until they arrive.
  void apply_update(std::span<const std::uint8_t> update);
  // Root types by name. A root has the kind it was first asked for: asking
  // for another throws Error, as yjs does.
  MapRef get_or_create_map(std::string_view name);
  ArrayRef get_or_create_array(std::string_view name);
  TextRef get_or_create_text(std::string_view name);
  // Cleans up, notifies the update observers and releases the lock; then
  // the transaction refuses further use (Error). Rethrows an observer's error.
  void commit();

  TxnState& txn();

 private:
  std::unique_lock<FairSharedMutex> lock_;
  TxnState* txn_ = nullptr;  // the document's, reused by each write transaction
};

class Doc {
 public:
  Doc();
  explicit Doc(DocOptions options);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  std::uint64_t client_id() const;
  ReadTxn read() const;
  WriteTxn write(Origin origin = std::nullopt);

  // Root types by name, created when missing; creating one makes no update.
  // Throws Error for a root of another kind.
  MapRef get_or_create_map(std::string_view name);
  ArrayRef get_or_create_array(std::string_view name);
  TextRef get_or_create_text(std::string_view name);

  // Registers an update observer; returns its id for unobserve. Throws
  // Error when the document is busy in a transaction.
  std::uint64_t observe_update_v1(UpdateObserver observer);
  void unobserve_update_v1(std::uint64_t id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

StateVector state_vector(const Txn& txn);
Bytes encode_state_vector(const Txn& txn);
// Everything the document has that `sv` lacks; an empty vector gives the
// whole state.
Bytes encode_state_as_update(const Txn& txn, const StateVector& sv = {});
Bytes encode_state_as_update(const Txn& txn, std::span<const std::uint8_t> encoded_sv);
// Every root as yjs's toJSON gives it, as one JSON object with the roots in
// name order. A root never asked for by kind is read as a text when its first
// item holds text, as an array when it has items, else as a map.
std::string roots_to_json(const Txn& txn);

}  // namespace vellumtide::ycrdt
