/*
 * Ties a document's state to its lock and runs the transactions through which it is read and
 * changed. Opening one first records the document in a per-thread list, then takes the shared or
 * exclusive lock; a write transaction also resets the scratch state kept in the document.
 * Committing cleans up, hands the resulting update to the observers while the lock is still held,
 * and then releases everything. The encoding and JSON functions at the end work on an open
 * transaction and take no lock themselves.
 */
#include "core/ycrdt/doc.hpp"

#include <algorithm>

#include "core/ycrdt/any_json.hpp"
#include "core/ycrdt/types/shared.hpp"
#include "core/ycrdt/updates.hpp"
#include "core/ycrdt/utils/apply.hpp"
#include "core/ycrdt/utils/doc_state.hpp"
#include "core/ycrdt/utils/transaction.hpp"
#include "core/ycrdt/value.hpp"

namespace vellumtide::ycrdt {

namespace {

// Documents on which this thread holds a transaction, to catch a thread
// that would wait for itself.
thread_local std::vector<const DocState*> held_documents;

// Waiting for itself would deadlock without a word, so refuse in every build.
void check_not_held(const DocState* doc, const char* what) {
  if (std::find(held_documents.begin(), held_documents.end(), doc) != held_documents.end())
    throw Error(std::string("cannot ") + what +
                ": this thread already holds a transaction on the document (an update observer must not call back "
                "into its document)");
}

void note_open(const DocState* doc) {
  check_not_held(doc, "open a transaction");
  held_documents.push_back(doc);
}

// The list belongs to the calling thread, so a transaction has to end on the thread that opened
// it; elsewhere its entry would not be found and would stay behind with the opener.
void note_close(const DocState* doc) {
  auto it = std::find(held_documents.begin(), held_documents.end(), doc);
  if (it != held_documents.end())
    held_documents.erase(it);
}

}  // namespace

struct Doc::Impl {
  mutable FairSharedMutex mutex;
  DocState state;
};

Doc::Doc() : Doc(DocOptions{}) {}

Doc::Doc(DocOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->state.client_id = options.client_id ? *options.client_id : random_client_id();
  impl_->state.gc = options.gc;
}

Doc::~Doc() = default;

std::uint64_t Doc::client_id() const { return impl_->state.client_id; }

ReadTxn Doc::read() const { return ReadTxn(&impl_->state, impl_->mutex); }

WriteTxn Doc::write(Origin origin) { return WriteTxn(&impl_->state, impl_->mutex, std::move(origin)); }

// The temporary transaction lives until the end of the statement, after the reference is made, and
// its destructor commits. Each of these three calls therefore takes the write lock, and throws if
// this thread already holds a transaction on the document.
MapRef Doc::get_or_create_map(std::string_view name) { return write().get_or_create_map(name); }
ArrayRef Doc::get_or_create_array(std::string_view name) { return write().get_or_create_array(name); }
TextRef Doc::get_or_create_text(std::string_view name) { return write().get_or_create_text(name); }

std::uint64_t Doc::observe_update_v1(UpdateObserver observer) {
  check_not_held(&impl_->state, "register an update observer");
  // Registration does not wait: a transaction open on another thread makes it throw, whereas
  // removal below blocks until the lock is free.
  std::unique_lock lock(impl_->mutex, std::try_to_lock);
  if (!lock.owns_lock())
    throw Error("cannot register an update observer: the document is in a transaction");
  const std::uint64_t id = impl_->state.next_observer_id++;
  impl_->state.observers.emplace_back(id, std::move(observer));
  return id;
}

// Observers run under the write lock, so once this returns the removed one is not running and will
// not be called again. An unknown id removes nothing.
void Doc::unobserve_update_v1(std::uint64_t id) {
  check_not_held(&impl_->state, "remove an update observer");
  std::unique_lock lock(impl_->mutex);
  std::erase_if(impl_->state.observers, [&](const auto& entry) { return entry.first == id; });
}

ReadTxn::ReadTxn(DocState* state, FairSharedMutex& mutex) : Txn(state) {
  // This must come before locking: checked afterwards, a thread that already holds the document
  // could block before it reached the check.
  note_open(state);
  lock_ = std::shared_lock(mutex);
}

// The source is left without a lock, so its destructor skips note_close and the document stays
// listed once, for the new owner.
ReadTxn::ReadTxn(ReadTxn&& other) noexcept
    : Txn(std::exchange(other.state_, nullptr)), lock_(std::move(other.lock_)) {}

ReadTxn::~ReadTxn() {
  if (lock_.owns_lock())
    note_close(state_);
}

WriteTxn::WriteTxn(DocState* state, FairSharedMutex& mutex, Origin origin) : Txn(state) {
  note_open(state);
  lock_ = std::unique_lock(mutex);
  // The scratch state is shared by successive write transactions of the document, so it is touched
  // only once the exclusive lock is held. What the previous one left in it is cleared here, not at
  // commit.
  txn_ = &state->txn_scratch;
  state->store.begin_transaction();
  txn_->delete_set.clear();
  txn_->merge_structs.clear();
  txn_->local = true;
  txn_->origin = std::move(origin);
}

WriteTxn::WriteTxn(WriteTxn&& other) noexcept
    : Txn(std::exchange(other.state_, nullptr)), lock_(std::move(other.lock_)), txn_(std::exchange(other.txn_, nullptr)) {}

// An observer's exception is lost on this path; a caller that wants to see it has to call commit()
// itself.
WriteTxn::~WriteTxn() {
  try {
    commit();
  } catch (...) {
    // A destructor cannot report it; the lock is released all the same.
  }
}

TxnState& WriteTxn::txn() {
  if (txn_ == nullptr)
    throw Error("the write transaction was committed or moved from");
  return *txn_;
}

void WriteTxn::apply_update(std::span<const std::uint8_t> update) { apply_update_bytes(state(), txn(), update); }

namespace {

// A root takes the kind it is first asked for; asking for another throws,
// as yjs's Doc.get does.
Branch* root_of_kind(DocState& doc, std::string_view name, TypeRef kind) {
  Branch* b = doc.root(sanitize_utf8(name));  // the lenient conversion of local strings
  // An update can name a root without giving its kind, so one that already has content may still
  // be unclaimed here.
  if (!b->ref)
    b->ref = kind;
  else if (*b->ref != kind)
    throw Error("type with the name " + std::string(name) + " has already been defined with a different constructor");
  return b;
}

}  // namespace

MapRef WriteTxn::get_or_create_map(std::string_view name) {
  (void)txn();
  // The txn() call above matters only for its throw: after a commit or a move state_ is null, and
  // must not be used.
  return MapRef(root_of_kind(state(), name, TypeRef::Map));
}

ArrayRef WriteTxn::get_or_create_array(std::string_view name) {
  (void)txn();
  return ArrayRef(root_of_kind(state(), name, TypeRef::Array));
}

TextRef WriteTxn::get_or_create_text(std::string_view name) {
  (void)txn();
  return TextRef(root_of_kind(state(), name, TypeRef::Text));
}

// Does nothing on a second call or on a moved-from transaction, which is why the destructor may
// call it unconditionally.
void WriteTxn::commit() {
  if (!txn_ || !lock_.owns_lock())
    return;
  std::exception_ptr observer_error;
  {
    // Runs on each way out of this block, the early return and a throwing cleanup included.
    // note_close needs state_, so that is cleared after it, and unlocking comes last.
    struct Release {
      WriteTxn* self;
      ~Release() {
        self->txn_ = nullptr;
        note_close(self->state_);
        self->state_ = nullptr;
        self->lock_.unlock();
      }
    } release{this};
    DocState& doc = *state_;
    const std::optional<Bytes> update = cleanup_transaction(doc, *txn_, !doc.observers.empty());
    if (!update)
      return;
    // One failing observer must not keep the others from the update.
    for (const auto& [id, observer] : doc.observers) {
      // The document is still listed as held, so a callback that opens a transaction on it or
      // changes its observers gets an exception, stored below like any other. This also keeps the
      // list from changing while it is walked.
      try {
        observer(txn_->origin, *update);
      } catch (...) {
        if (!observer_error)
          observer_error = std::current_exception();
      }
    }
  }
  // Rethrown outside the block, when the lock is already released and the other observers have
  // been called.
  if (observer_error)
    std::rethrow_exception(observer_error);
}

// Counts only integrated structs; those waiting in doc.pending are not included.
StateVector state_vector(const Txn& txn) { return txn.state().store.state_vector(); }

Bytes encode_state_vector(const Txn& txn) { return encode_state_vector(state_vector(txn)); }

Bytes encode_state_as_update(const Txn& txn, const StateVector& sv) {
  const DocState& doc = txn.state();
  Encoder e;
  ClockVector from;
  // A clock of 0 says the peer has nothing of that client, the same as not naming it. Dropping
  // such entries lets {7: 0} take the full-store path like an empty vector.
  for (const auto& [client, clock] : sv)
    if (clock > 0)
      from.entries.emplace_back(client, clock);
  if (from.entries.empty()) {
    write_store(e, doc);
  } else {
    write_structs_since(e, doc.store, from);
    // The delete set goes out whole whatever sv says, as a state vector counts structs and cannot
    // tell which deletes the peer knows. For the same reason pending_ds is added uncut below,
    // while the pending structs are cut by sv.
    delete_set_of_store(doc.store).write(e);
  }
  if (!doc.pending && !doc.pending_ds)
    return e.take();
  // Like yjs, hand on what still waits for its dependencies too.
  std::vector<Bytes> parts{e.take()};
  if (doc.pending_ds)
    parts.push_back(*doc.pending_ds);
  if (doc.pending)
    parts.push_back(diff_update(doc.pending->update, sv));
  return merge_updates(parts);
}

Bytes encode_state_as_update(const Txn& txn, std::span<const std::uint8_t> encoded_sv) {
  return encode_state_as_update(txn, decode_state_vector(encoded_sv));
}

namespace {

// Guesses from content when no kind was set: one string, format or embed item makes it text, any
// other sequence an array. Without a sequence it is a map, so an empty root of unknown kind comes
// out as a map too.
TypeRef infer_root_kind(const Branch& b) {
  if (b.ref)
    return *b.ref;
  for (const Item* it = b.start; it != nullptr; it = it->right) {
    if (std::holds_alternative<ContentString>(it->content) || std::holds_alternative<ContentFormat>(it->content) ||
        std::holds_alternative<ContentEmbed>(it->content))
      return TypeRef::Text;
  }
  return b.start != nullptr ? TypeRef::Array : TypeRef::Map;
}

}  // namespace

std::string roots_to_json(const Txn& txn) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, branch] : txn.state().roots) {
    if (!first)
      out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    // The guess is used for this output only and not stored in the branch, so a later
    // get_or_create call can still choose another kind.
    switch (infer_root_kind(*branch)) {
      case TypeRef::Text: append_value_json(txn, out, Value{TextRef(branch)}); break;
      case TypeRef::Array: append_value_json(txn, out, Value{ArrayRef(branch)}); break;
      case TypeRef::Map: append_value_json(txn, out, Value{MapRef(branch)}); break;
      default: out += "null";
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace vellumtide::ycrdt
