// Claims and supports in the daemon database, and the rule that links a stream to a claim.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/claim.h"
#include "storage/rows.h"
#include "storage/storage.h"
#include "utils/hex.h"
#include "crypto/network.h"
#include "wallet/amount.h"
#include "wallet/transaction.h"

namespace vorn::storage {

using db::Connection;
using db::Params;
using db::Row;
using db::Value;
using nlohmann::json;

using namespace detail;

namespace {

// Accepts the serialized column as either a blob or text and hex-decodes it before parsing with
// schema::Claim::from_bytes. An error::Error from either the hex decoding or the claim parsing
// gives nullptr, so every caller must handle a null claim. Exceptions of other types still
// propagate.
std::shared_ptr<const schema::Claim> decode_claim(const Value& serialized) {
  try {
    const auto bytes = utils::hex_decode(serialized.is_blob() ? std::string(serialized.as_blob().bytes.begin(),
                                                                            serialized.as_blob().bytes.end())
                                                              : serialized.as_text());
    // The claim is held as a shared pointer to const, so copies of a StoredContentClaim share one
    // decoded claim.
    return std::make_shared<schema::Claim>(
        schema::Claim::from_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  } catch (const error::Error&) {
    return nullptr;  // one undecodable claim must not fail a whole listing
  }
}

// A claim row, with the channel's name from the channel's own row when known.
StoredContentClaim stored_claim(Connection& c, const Row& row) {
  // Reads the claim table's columns by name, so the row may come from "select claim.*" or from a
  // wider join such as the one in get_all_vorn_files. channel_name is set only when the channel's
  // own claim row is stored; otherwise it stays empty even though channel_claim_id is set.
  StoredContentClaim claim;
  claim.outpoint = row["claim_outpoint"].as_text();
  claim.claim_id = row["claim_id"].as_text();
  claim.claim_name = row["claim_name"].as_text();
  claim.amount = row["amount"].as_int();
  claim.height = row["height"].as_int();
  claim.claim = decode_claim(row["serialized_metadata"]);
  claim.channel_claim_id = row["channel_claim_id"].as_optional_text();
  claim.claim_address = row["address"].as_text();
  claim.claim_sequence = row["claim_sequence"].as_int();
  // Costs one extra query for each claim that names a channel; a listing of N such rows runs N
  // additional lookups.
  if (claim.channel_claim_id) {
    if (auto channel = c.fetch_one("select claim_name from claim where claim_id = ?", {*claim.channel_claim_id}))
      claim.channel_name = (*channel)[0].as_text();
  }
  return claim;
}

// Links a stream to a claim outpoint inside the caller's transaction; any failure aborts it.
void apply_content_claim(Connection& c, const std::string& stream_hash, const std::string& outpoint) {
  // The link is written only if four checks pass. The outpoint has a claim row, that row decodes
  // to a stream claim, the stream's stored sd_hash equals the claim's source sd_hash, and any
  // existing link for the stream belongs to the same claim id.
  const auto row = c.fetch_one("select * from claim where claim_outpoint = ?", {outpoint});
  if (!row) throw error::RuntimeError("claim not found");
  const auto claim = decode_claim((*row)["serialized_metadata"]);
  if (!claim || !claim->is_stream()) throw error::RuntimeError("claim does not contain a stream");
  const auto stream = c.fetch_one("select sd_hash from stream where stream_hash = ?", {stream_hash});
  if (!stream) throw error::RuntimeError("stream not found");
  auto copy = *claim;
  // An sd_hash mismatch means the claim describes other content than this stream, so nothing is
  // linked.
  if ((*stream)[0].as_text() != copy.stream().source().sd_hash()) throw error::RuntimeError("stream mismatch");
  const auto& claim_id = (*row)["claim_id"].as_text();
  const auto current = c.fetch_one(
      "select claim.claim_id from content_claim join claim using (claim_outpoint) where content_claim.stream_hash = ?",
      {stream_hash});
  // An update of the same claim is allowed, but a different claim is refused. Example: a stream
  // linked to claim A at tx1:0 may be relinked to tx2:0 when that row is also claim A. An outpoint
  // of claim B throws here, before the old link is deleted.
  if (current && (*current)[0].as_text() != claim_id) {
    throw error::RuntimeError("mismatching claim ids when updating stream " + (*current)[0].as_text() + " vs " +
                              claim_id);
  }
  // Delete-then-insert leaves exactly one content_claim row for this stream_hash. The inserted
  // columns are stream_hash, a NULL bt_infohash and claim_outpoint.
  c.execute("delete from content_claim where stream_hash = ?", {stream_hash});
  c.execute("insert into content_claim values (?, NULL, ?)", {stream_hash, outpoint});
}

// Replaces the whole support set of each claim id in the map. A claim id mapped to an empty list
// therefore loses all of its stored supports. Each outpoint is stored as "txid:nout" and each
// amount as integer dewies.
void write_supports(Connection& c, const std::map<std::string, std::vector<SupportInfo>>& supports) {
  for (const auto& [claim_id, list] : supports) {
    c.execute("delete from support where claim_id = ?", {claim_id});
    for (const auto& support : list) {
      c.execute("insert into support values (?, ?, ?, ?)",
                {support.txid + ":" + std::to_string(support.nout), claim_id, wallet::vrc_to_dewies(support.amount),
                 support.address});
    }
  }
}

// Runs one "in (...)" query per slice handed over by for_each_slice, with m spliced in through
// with_marks. Results are appended slice by slice in no guaranteed order, since the query has no
// "order by".
std::vector<SupportInfo> read_supports(Connection& c, const std::vector<std::string>& claim_ids) {
  std::vector<SupportInfo> supports;
  for_each_slice(claim_ids, [&](const std::string& m, const Params& params) {
    for (const auto& row : c.fetch_all(with_marks("select * from support where claim_id in ({})", m), params)) {
      const auto& outpoint = row["support_outpoint"].as_text();
      // The text is split at the last colon. Example: "abcd:3" gives txid "abcd" and nout 3. An
      // outpoint without a colon becomes the txid with nout 0. A non-numeric suffix makes
      // std::stoll throw.
      const auto colon = outpoint.rfind(':');
      SupportInfo support;
      support.txid = outpoint.substr(0, colon);
      support.nout = colon == std::string::npos ? 0 : std::stoll(outpoint.substr(colon + 1));
      support.claim_id = row["claim_id"].as_text();
      support.amount = wallet::dewies_to_vrc(row["amount"].as_int());
      support.address = row["address"].as_text();
      supports.push_back(std::move(support));
    }
  });
  return supports;
}

// Builds the claim's dict and, when asked, adds its supports plus an effective_amount. That amount
// is the claim amount and all support amounts, summed as integer dewies and converted to VRC once
// at the end.
json content_claim_dict(Connection& c, const Row& claim_row, bool include_supports) {
  const auto claim = stored_claim(c, claim_row);
  auto dict = claim.as_dict();
  if (include_supports) {
    // Starts from the claim's own amount, which stored_claim reads in dewies, so support amounts
    // are converted to dewies before they are added.
    std::int64_t effective = claim.amount;
    json supports = json::array();
    for (const auto& support : read_supports(c, {claim.claim_id})) {
      effective += wallet::vrc_to_dewies(support.amount);
      supports.push_back({{"txid", support.txid}, {"nout", support.nout}, {"claim_id", support.claim_id},
                          {"amount", support.amount}, {"address", support.address}});
    }
    dict["supports"] = std::move(supports);
    dict["effective_amount"] = wallet::dewies_to_vrc(effective);
  }
  return dict;
}

}  // namespace

// When there is no colon, rfind yields npos and substr returns the whole outpoint. This matches
// nout(), which then gives 0.
std::string StoredContentClaim::txid() const { return outpoint.substr(0, outpoint.rfind(':')); }

// Parses the outpoint the same way read_supports does; std::stoll throws if the text after the
// last colon is not a number.
std::int64_t StoredContentClaim::nout() const {
  const auto colon = outpoint.rfind(':');
  return colon == std::string::npos ? 0 : std::stoll(outpoint.substr(colon + 1));
}

// "value" is JSON null when the stored claim could not be decoded. The amount is converted from
// the stored dewies to VRC.
json StoredContentClaim::as_dict() const {
  return {{"name", claim_name},
          {"claim_id", claim_id},
          {"address", claim_address},
          {"claim_sequence", claim_sequence},
          {"value", claim ? claim->to_dict() : json(nullptr)},
          {"height", height},
          {"amount", wallet::dewies_to_vrc(amount)},
          {"nout", nout()},
          {"txid", txid()},
          {"channel_claim_id", channel_claim_id ? json(*channel_claim_id) : json(nullptr)},
          {"channel_name", channel_name ? json(*channel_name) : json(nullptr)}};
}

// Keeps one callback per key; setting a key again replaces the earlier callback.
void SQLiteStorage::set_content_claim_callback(std::string key, ContentClaimCallback callback) {
  content_claim_callbacks_[std::move(key)] = std::move(callback);
}

void SQLiteStorage::remove_content_claim_callback(const std::string& key) { content_claim_callbacks_.erase(key); }

// Called after the database work with a stream hash or torrent infohash as the key. It does
// nothing when no callback is registered for that key.
Awaitable<void> SQLiteStorage::run_content_claim_callback(std::string key) {
  auto found = content_claim_callbacks_.find(key);
  if (found == content_claim_callbacks_.end()) co_return;
  auto callback = found->second;  // a copy: the callback may remove itself
  co_await callback();
}

// Does all the inserts and stream links in a single database().run call. Only after that run
// completes does it run the callbacks for linked streams, and then it saves the collected supports
// in a second run. If apply_content_claim throws, the run ends there: later claims are not
// processed, and no callbacks or supports follow.
Awaitable<void> SQLiteStorage::save_claims(std::vector<ClaimInfo> claim_infos) {
  std::vector<std::string> updated_streams;
  std::map<std::string, std::vector<SupportInfo>> supports;
  // The lambda captures locals by reference and fills them. They are read only after the co_await
  // on run has returned.
  std::function<void(Connection&)> work = [&claim_infos, &updated_streams, &supports](Connection& c) {
    for (const auto& info : claim_infos) {
      // Infos without a decoded value are skipped entirely: no claim row, no supports and no link.
      if (!info.value) continue;
      const auto outpoint = info.txid + ":" + std::to_string(info.nout);
      const auto bytes = info.value->to_bytes();
      // The nine values follow the claim table's column order. The claim's bytes are stored as hex
      // text, which decode_claim reverses, and the amount is stored in dewies.
      c.execute("insert or replace into claim values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {outpoint, info.claim_id, info.name, wallet::vrc_to_dewies(info.amount), info.height,
                 utils::hex_encode(bytes), Value(info.value->signing_channel_id()), info.address, info.claim_sequence});
      // An info whose supports are set to an empty list still gets a map entry. That later clears
      // the stored supports for the claim, because the emptiness check below looks at the map and
      // not at the lists.
      if (info.supports) supports[info.claim_id] = *info.supports;
      auto claim = *info.value;
      if (!claim.is_stream() || !claim.stream().has_source()) continue;
      const auto sd_hash = claim.stream().source().sd_hash();
      if (sd_hash.empty()) continue;
      // The inner join with file means a claim is linked only to a stream that has a file row.
      const auto stream = c.fetch_one(
          "select file.stream_hash from stream inner join file on file.stream_hash = stream.stream_hash "
          "where sd_hash = ?",
          {sd_hash});
      if (!stream) continue;
      const auto stream_hash = (*stream)[0].as_text();
      apply_content_claim(c, stream_hash, outpoint);
      updated_streams.push_back(stream_hash);
    }
  };
  co_await database().run(std::move(work));
  // Runs one callback per linked stream, in list order; a stream linked twice in one batch gets
  // its callback twice.
  for (auto& stream_hash : updated_streams) co_await run_content_claim_callback(std::move(stream_hash));
  if (!supports.empty()) co_await save_supports(std::move(supports));
}

// Deduplicates by claim id, and the first occurrence wins because map emplace never overwrites. An
// info without a value contributes its certificate and claim members instead, when those have
// values. The list passed on is ordered by claim id.
Awaitable<void> SQLiteStorage::save_claims_for_resolve(std::vector<ClaimInfo> claim_infos) {
  std::map<std::string, ClaimInfo> to_save;
  for (const auto& info : claim_infos) {
    if (info.value) {
      to_save.emplace(info.claim_id, info);
      continue;
    }
    for (const auto* member : {info.certificate.get(), info.claim.get()})
      if (member && member->value) to_save.emplace(member->claim_id, *member);
  }
  std::vector<ClaimInfo> list;
  for (auto& [claim_id, info] : to_save) list.push_back(std::move(info));
  co_await save_claims(std::move(list));
}

// Skips outputs that are null, are not claims, lack a transaction reference or cannot be decoded.
// A missing position becomes nout 0 and a missing address an empty string. claim_sequence is
// recorded as -1. Supports are left unset, so stored supports are untouched.
Awaitable<void> SQLiteStorage::save_claim_from_output(const crypto::Network& network,
                                                      std::vector<std::shared_ptr<const wallet::Output>> outputs) {
  std::vector<ClaimInfo> infos;
  for (const auto& output : outputs) {
    if (!output || !output->is_claim() || !output->tx_ref()) continue;
    const auto* claim = output->can_decode_claim();
    if (!claim) continue;
    ClaimInfo info;
    info.txid = output->tx_ref()->id();
    info.nout = output->position().value_or(0);
    info.claim_id = output->claim_id();
    info.name = output->claim_name();
    info.amount = wallet::dewies_to_vrc(output->amount());
    info.height = output->tx_ref()->height();
    info.address = output->get_address(network).value_or("");
    info.claim_sequence = -1;
    info.value = std::make_shared<const schema::Claim>(*claim);
    infos.push_back(std::move(info));
  }
  co_await save_claims(std::move(infos));
}

Awaitable<void> SQLiteStorage::save_supports(std::map<std::string, std::vector<SupportInfo>> supports_by_claim_id) {
  // The map is moved into the lambda, so the work owns its data independently of this frame.
  std::function<void(Connection&)> work = [supports = std::move(supports_by_claim_id)](Connection& c) {
    write_supports(c, supports);
  };
  co_await database().run(std::move(work));
}

Awaitable<std::vector<SupportInfo>> SQLiteStorage::get_supports(std::vector<std::string> claim_ids) {
  std::function<std::vector<SupportInfo>(Connection&)> work = [claim_ids = std::move(claim_ids)](Connection& c) {
    return read_supports(c, claim_ids);
  };
  auto supports = co_await database().run(std::move(work));
  co_return supports;
}

// Runs apply_content_claim in its own database run and fires the stream's callback only after that
// run has completed.
Awaitable<void> SQLiteStorage::save_content_claim(std::string stream_hash, std::string claim_outpoint) {
  std::function<void(Connection&)> work = [stream_hash, claim_outpoint](Connection& c) {
    apply_content_claim(c, stream_hash, claim_outpoint);
  };
  co_await database().run(std::move(work));
  co_await run_content_claim_callback(std::move(stream_hash));
}

// Unlike the stream path, no claim or hash check is made here. Any existing link of this outpoint,
// whether to a stream or a torrent, is deleted before the torrent link is inserted, so an outpoint
// ends with a single link.
Awaitable<void> SQLiteStorage::save_torrent_content_claim(std::string bt_infohash, std::string claim_outpoint,
                                                          std::int64_t length, std::string name) {
  std::function<void(Connection&)> work = [bt_infohash, claim_outpoint, length, name](Connection& c) {
    c.execute("insert or replace into torrent values (?, NULL, ?, ?)", {bt_infohash, length, name});
    c.execute("delete from content_claim where claim_outpoint = ?", {claim_outpoint});
    c.execute("insert into content_claim values (NULL, ?, ?)", {bt_infohash, claim_outpoint});
  };
  co_await database().run(std::move(work));
  co_await run_content_claim_callback(std::move(bt_infohash));
}

// Returns nullopt when the stream has no link, and also when the linked outpoint has no claim row,
// because of the inner join.
Awaitable<std::optional<json>> SQLiteStorage::get_content_claim(std::string stream_hash, bool include_supports) {
  std::function<std::optional<json>(Connection&)> work = [stream_hash, include_supports](Connection& c) -> std::optional<json> {
    const auto row = c.fetch_one(
        "select claim.* from content_claim inner join claim using (claim_outpoint) where content_claim.stream_hash = ?",
        {stream_hash});
    if (!row) return std::nullopt;
    return content_claim_dict(c, *row, include_supports);
  };
  auto claim = co_await database().run(std::move(work));
  co_return claim;
}

Awaitable<std::optional<StoredContentClaim>> SQLiteStorage::get_stored_content_claim(std::string stream_hash) {
  std::function<std::optional<StoredContentClaim>(Connection&)> work =
      [stream_hash](Connection& c) -> std::optional<StoredContentClaim> {
    const auto row = c.fetch_one(
        "select claim.* from content_claim inner join claim using (claim_outpoint) where content_claim.stream_hash = ?",
        {stream_hash});
    if (!row) return std::nullopt;
    return stored_claim(c, *row);
  };
  auto claim = co_await database().run(std::move(work));
  co_return claim;
}

// Works like get_content_claim, but looks up the link by bt_infohash and never includes supports.
Awaitable<std::optional<json>> SQLiteStorage::get_content_claim_for_torrent(std::string bt_infohash) {
  std::function<std::optional<json>(Connection&)> work = [bt_infohash](Connection& c) -> std::optional<json> {
    const auto row = c.fetch_one(
        "select claim.* from content_claim inner join claim using (claim_outpoint) where content_claim.bt_infohash = ?",
        {bt_infohash});
    if (!row) return std::nullopt;
    return content_claim_dict(c, *row, false);
  };
  auto claim = co_await database().run(std::move(work));
  co_return claim;
}

// Lists only files whose stream is linked to a stored claim, newest claim row first. "reflected"
// counts the reflected_stream rows for the stream's sd_hash.
Awaitable<std::vector<ManagedFileRecord>> SQLiteStorage::get_all_vorn_files() {
  std::function<std::vector<ManagedFileRecord>(Connection&)> work = [](Connection& c) {
    std::vector<ManagedFileRecord> files;
    const auto rows = c.fetch_all(
        "select file.rowid, file.*, stream.sd_hash, stream.stream_key, stream.stream_name, stream.suggested_filename, "
        "claim.*, (select count(*) from reflected_stream r where r.sd_hash = stream.sd_hash) as reflected "
        "from file inner join stream on file.stream_hash = stream.stream_hash "
        "inner join content_claim on content_claim.stream_hash = stream.stream_hash "
        "inner join claim on claim.claim_outpoint = content_claim.claim_outpoint "
        "order by claim.rowid desc");
    for (const auto& row : rows) {
      ManagedFileRecord record;
      record.file = file_record(row);  // rowid and the file's columns come first
      // The indices assume rowid plus nine file columns (stream_hash through added_on). That puts
      // sd_hash at 10, stream_key at 11, stream_name at 12 and suggested_filename at 13; adding a
      // column to file shifts all four.
      record.sd_hash = row[10].as_text();
      record.key = row[11].as_text();
      record.stream_name = text_of_hex(row[12].as_text());
      record.suggested_file_name = text_of_hex(row[13].as_text());
      record.claim = stored_claim(c, row);
      record.fully_reflected = row["reflected"].as_int() > 0;
      files.push_back(std::move(record));
    }
    return files;
  };
  auto files = co_await database().run(std::move(work));
  co_return files;
}

}  // namespace vorn::storage
