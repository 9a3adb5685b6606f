/*
 * Keeps the wallet's transactions, outputs, inputs and account keys in SQLite and answers queries
 * over them. Writes copy each Transaction into plain TxRows and OutputRow values first, then hand
 * a closure to database(), which runs it on a connection. Reads build a db::Query from a TxoFilter
 * plus caller Constraints, fetch the narrow columns, and parse each raw transaction once through a
 * TxCache. Long id lists go in slices of SLICE parameters. An output is unspent when no txi row
 * names it and it is not reserved; rewinding the chain trims address histories so they are fetched
 * again.
 */
#include "wallet/db/database.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "crypto/network.h"
#include "error/errors.h"
#include "schema/claim.h"
#include "schema/purchase.h"
#include "schema/signable.h"
#include "schema/support.h"
#include "wallet/amount.h"

namespace vorn::wallet {

using db::Connection;
using db::Constraints;
using db::ConstraintValue;
using db::NamedParams;
using db::Params;
using db::Row;
using db::Sql;
using db::Value;
using db::ValueList;

// A txi row is keyed by the txoid it spends, so an output is spent exactly when some txi row names
// it (the join the queries call spent). pubkey_address.history holds concatenated "txid:height:"
// entries, and used_times is their count. The partial index first_input_idx serves the join on
// each transaction's position-0 input.
const char* const Database::CREATE_TABLES_QUERY = R"SQL(
create table if not exists account_address (
    account text not null,
    address text not null,
    chain integer not null,
    pubkey blob not null,
    chain_code blob not null,
    n integer not null,
    depth integer not null,
    primary key (account, address)
);
create index if not exists address_account_idx on account_address (address, account);

create table if not exists pubkey_address (
    address text primary key,
    history text,
    used_times integer not null default 0
);

create table if not exists tx (
    txid text primary key,
    raw blob not null,
    height integer not null,
    position integer not null,
    is_verified boolean not null default 0,
    purchased_claim_id text,
    day integer
);
create index if not exists tx_purchased_claim_id_idx on tx (purchased_claim_id);

create table if not exists txo (
    txid text references tx,
    txoid text primary key,
    address text references pubkey_address,
    position integer not null,
    amount integer not null,
    script blob not null,
    is_reserved boolean not null default 0,
    txo_type integer not null default 0,
    claim_id text,
    claim_name text,
    has_source bool,
    channel_id text,
    reposted_claim_id text
);
create index if not exists txo_txid_idx on txo (txid);
create index if not exists txo_address_idx on txo (address);
create index if not exists txo_claim_id_idx on txo (claim_id, txo_type);
create index if not exists txo_claim_name_idx on txo (claim_name);
create index if not exists txo_txo_type_idx on txo (txo_type);
create index if not exists txo_channel_id_idx on txo (channel_id);
create index if not exists txo_reposted_claim_idx on txo (reposted_claim_id);

create table if not exists txi (
    txid text references tx,
    txoid text references txo primary key,
    address text references pubkey_address,
    position integer not null
);
create index if not exists txi_address_idx on txi (address);
create index if not exists first_input_idx on txi (txid, address) where position=0;
)SQL";

namespace {

// Every list of ids bound into one statement is cut to at most this many parameters.
constexpr std::size_t SLICE = db::MAX_QUERY_VARIABLES;

// ---- rows made on the loop from a transaction ----

struct OutputRow {
  std::string txoid;
  Value address;
  std::int64_t position = 0;
  std::int64_t amount = 0;
  Bytes script;
  int txo_type = 0;
  // These stay default, the null Value, unless the output's kind sets them, so unrelated columns
  // store NULL.
  Value claim_id, claim_name, channel_id, reposted_claim_id;
  bool has_source = false;
  bool pays_pubkey_hash = false;  // claims, updates and supports included
  bool pays_script_hash = false;
  Bytes pubkey_hash;
};

// Everything one transaction adds to the tx, txo and txi tables, copied out so the database
// closure needs only these rows.
struct TxRows {
  std::string txid;
  Bytes raw;
  std::int64_t height = 0;
  std::int64_t position = -1;
  bool is_verified = false;
  Value day;
  Value purchased_claim_id;
  std::vector<std::pair<std::string, std::int64_t>> spends;  // spent txoid, input position
  std::vector<OutputRow> outputs;
};

// A purchase is recognised by decodable purchase data in output 1. Any exception while reading its
// claim id means the transaction is treated as no purchase.
std::optional<std::string> purchased_claim_id_of(const Transaction& tx) {
  if (tx.outputs().size() < 2) return std::nullopt;
  const auto* purchase = tx.outputs()[1].can_decode_purchase_data();
  if (!purchase) return std::nullopt;
  try {
    return purchase->claim_id();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Classifies the output by its script. Claims take their type from txo_type() and, when the
// payload decodes, also their channel, repost and source details. Supports record their signing
// channel. Otherwise, output 0 of a purchase becomes a purchase row carrying the purchased claim
// id.
OutputRow output_row(const Output& txo, const crypto::Network& network, const std::optional<std::string>& purchased) {
  OutputRow row;
  row.txoid = txo.id();
  row.address = Value(txo.get_address(network));
  // Dereferences the position without a check: tx_rows passes only outputs taken from a
  // transaction's output list.
  row.position = *txo.position();
  row.amount = txo.amount();
  row.script = txo.script().source();
  row.pays_pubkey_hash = txo.is_pubkey_hash();
  row.pays_script_hash = txo.is_script_hash();
  if (row.pays_pubkey_hash) row.pubkey_hash = txo.pubkey_hash();
  if (txo.is_claim()) {
    row.txo_type = static_cast<int>(txo.txo_type());
    if (const schema::Claim* decoded = txo.can_decode_claim()) {
      schema::Claim claim = *decoded;  // the kind accessors are not const
      // A repost always counts as having a source.
      if (claim.is_repost()) {
        row.reposted_claim_id = claim.repost().reference().claim_id();
        row.has_source = true;
      }
      if (claim.is_signed()) row.channel_id = Value(claim.signing_channel_id());
      // For a stream, has_source comes from the stream payload itself.
      if (claim.is_stream()) row.has_source = claim.stream().has_source();
    }
  } else if (txo.is_support()) {
    row.txo_type = static_cast<int>(TxoType::support);
    if (const schema::Support* decoded = txo.can_decode_support()) {
      if (decoded->is_signed()) row.channel_id = Value(decoded->signing_channel_id());
    }
  } else if (purchased && row.position == 0) {
    row.txo_type = static_cast<int>(TxoType::purchase);
    row.claim_id = *purchased;
  }
  // Scripts that involve a claim name it, which also gives supports their claim_id. A purchase row
  // keeps the claim id set above unless its script involves a claim too.
  if (txo.script().is_claim_involved()) {
    try {
      row.claim_id = txo.claim_id();
      row.claim_name = txo.claim_name();
    } catch (const std::exception&) {
      // A script too damaged to name its claim is still an output of ours.
    }
  }
  return row;
}

// Builds the rows on the calling side; headers may be null, in which case no day is estimated.
TxRows tx_rows(const Transaction& tx, const crypto::Network& network, const JulianDayEstimator* headers) {
  TxRows rows;
  rows.txid = tx.id();
  rows.raw = tx.raw();
  rows.height = tx.height;
  rows.position = tx.position;
  rows.is_verified = tx.is_verified;
  // The day comes from the transaction's own julian_day when it has one. Otherwise it is estimated
  // from the headers for confirmed transactions only, and a mempool transaction stores NULL.
  if (tx.julian_day) {
    rows.day = *tx.julian_day;
  } else if (headers && tx.is_confirmed()) {
    rows.day = headers->estimated_julian_day(tx.height);
  }
  const auto purchased = purchased_claim_id_of(tx);
  rows.purchased_claim_id = Value(purchased);
  for (const Input& txi : tx.inputs()) {
    // A coinbase input spends no stored output, so it gets no txi row.
    if (txi.is_coinbase()) continue;
    rows.spends.emplace_back(txi.txo_ref().id(), *txi.position());
  }
  for (const Output& txo : tx.outputs()) {
    if (txo.script().is_return_data()) continue;  // data outputs hold no value to track
    rows.outputs.push_back(output_row(txo, network, purchased));
  }
  return rows;
}

// The order of the values must match the column list of INSERT_TX and REPLACE_TX.
Params tx_params(const TxRows& rows) {
  return {rows.txid,          db::Blob{rows.raw}, rows.height, rows.position, rows.is_verified, rows.purchased_claim_id,
          rows.day};
}

// A plain INSERT fails on a txid already stored, since txid is the primary key; REPLACE_TX
// overwrites the row instead.
constexpr const char* INSERT_TX =
    "INSERT INTO tx (txid, raw, height, position, is_verified, purchased_claim_id, day) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* REPLACE_TX =
    "INSERT OR REPLACE INTO tx (txid, raw, height, position, is_verified, purchased_claim_id, day) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// OR IGNORE keeps an existing output row untouched, including its is_reserved flag, when the same
// transaction is saved again.
void insert_output(Connection& c, const std::string& txid, const OutputRow& out) {
  c.execute(
      "INSERT OR IGNORE INTO txo (txid, txoid, address, position, amount, script, txo_type, claim_id, claim_name, "
      "has_source, channel_id, reposted_claim_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {txid, out.txoid, out.address, out.position, out.amount, db::Blob{out.script}, out.txo_type, out.claim_id,
       out.claim_name, out.has_source, out.channel_id, out.reposted_claim_id});
}

// Runs as one closure on one connection. Pass one stores the transactions and the outputs paying
// this pubkey hash, pass two adds the inputs spending them, and then the address history is
// rewritten.
void save_io(Connection& c, const std::vector<TxRows>& txs, const std::string& address, const Bytes& pubkey_hash,
             const std::string& history) {
  // What pays the address goes in first: a batch comes in any order, and a spend in it must
  // find the payment it spends even when that payment comes later in the batch.
  for (const auto& tx : txs) {
    // REPLACE rather than INSERT, so a transaction seen again brings its new height, position and
    // verification state.
    c.execute(REPLACE_TX, tx_params(tx));
    for (const auto& out : tx.outputs)
      if (out.pays_pubkey_hash && out.pubkey_hash == pubkey_hash) insert_output(c, tx.txid, out);
  }
  for (const auto& tx : txs) {
    bool funded = false;
    for (const auto& [spent, position] : tx.spends) {
      // An input is this address's only when the output it spends is already stored with this
      // address; inputs spending unknown or foreign outputs are skipped.
      const auto row = c.fetch_one("SELECT address FROM txo WHERE txoid = ?", {spent});
      if (!row || !(*row)[0].is_text() || (*row)[0].as_text() != address) continue;
      c.execute("INSERT OR IGNORE INTO txi (txid, txoid, address, position) VALUES (?, ?, ?, ?)",
                {tx.txid, spent, address, position});
      funded = true;
    }
    // A transaction the address funded: all of its outputs are ours to account for.
    if (!funded) continue;
    for (const auto& out : tx.outputs)
      if (out.pays_pubkey_hash || out.pays_script_hash) insert_output(c, tx.txid, out);
  }
  // used_times is derived from the same history string that is stored, so the two always agree.
  c.execute("UPDATE pubkey_address SET history = ?, used_times = ? WHERE address = ?",
            {history, Database::used_times(history), address});
}

// ---- queries ----

// "SELECT address FROM account_address WHERE account IN (:$account0, ...)", its ids bound
// through "$" keys of the map.
Sql my_addresses(const std::vector<std::string>& accounts, Constraints& constraints) {
  // Parameters are named, not positional, so the returned fragment can be pasted into several
  // places in one statement and still bind each account once.
  std::vector<Sql> marks;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const std::string name = "$account" + std::to_string(i);
    marks.push_back(Sql::param(name));
    constraints.set(name, accounts[i]);
  }
  return Sql{"SELECT address FROM account_address WHERE account IN ("} + Sql::join(marks, Sql{", "}) + Sql{")"};
}

// Output and transaction share the names txid and position: a caller's txid and txoid
// conditions mean the output's.
Constraints qualify_txo_ids(const Constraints& constraints) {
  // Keys are copied over one by one; only those whose base name is exactly txid or txoid gain the
  // "txo." prefix.
  Constraints out;
  for (const auto& [key, value] : constraints.items()) {
    const bool ours = key.starts_with("txid") || key.starts_with("txoid");
    // The base drops any operator suffix and any "#" tag. For example, "txid__in" has base "txid"
    // and becomes "txo.txid__in", while "txid_hash" has no "__" or "#" and is kept as it is.
    const auto base = key.substr(0, std::min(key.find("__"), key.find('#')));
    out.set(ours && (base == "txid" || base == "txoid") ? "txo." + key : key, value);
  }
  return out;
}

// The flags choose extra columns and joins; caller constraints are qualified first, and the
// accounts' address subquery is bound through them.
db::Query select_txos_query(const Sql& columns_in, const TxoFilter& f, const Constraints& caller) {
  Constraints constraints = qualify_txo_ids(caller);
  Sql columns = columns_in;
  const bool mine_known = !f.accounts.empty();
  Sql mine;
  if (mine_known) mine = my_addresses(f.accounts, constraints);
  // The spent join is needed both to filter on spending and to report is_spent.
  const bool spent = f.is_spent.has_value() || f.include_is_spent;
  // The first-input join decides who funded a transaction: it looks only at the input at position
  // 0.
  const bool first_input = mine_known && (f.is_my_input.has_value() || f.is_my_input_or_output ||
                                          f.exclude_internal_transfers || f.include_is_my_input);
  if (f.include_is_spent) columns += Sql{", spent.txoid IS NOT NULL AS is_spent"};
  if (mine_known && f.include_is_my_input)
    columns += Sql{", (txi.address IS NOT NULL AND txi.address IN ("} + mine + Sql{")) AS is_my_input"};
  if (mine_known && f.include_is_my_output) columns += Sql{", txo.address IN ("} + mine + Sql{") AS is_my_output"};
  // received_tips sums the unspent, unreserved supports for the same claim id held at the
  // accounts' addresses.
  if (mine_known && f.include_received_tips)
    columns += Sql{
                   ", (SELECT COALESCE(SUM(support.amount), 0) FROM txo AS support WHERE support.claim_id = "
                   "txo.claim_id AND support.txo_type = 3 AND support.is_reserved = 0 AND support.address IN ("} +
               mine + Sql{") AND support.txoid NOT IN (SELECT txoid FROM txi)) AS received_tips"};
  Sql select = Sql{"SELECT "} + columns + Sql{" FROM txo JOIN tx USING (txid)"};
  if (spent) select += Sql{" LEFT JOIN txi AS spent ON (spent.txoid = txo.txoid)"};
  // A LEFT JOIN keeps outputs whose transaction has no stored first input, with the txi columns
  // NULL.
  if (first_input) select += Sql{" LEFT JOIN txi ON (txi.position = 0 AND txi.txid = txo.txid)"};
  if (mine_known) {
    if (f.is_my_input_or_output) {
      // is_my_input_or_output takes precedence: is_my_output and is_my_input are ignored when it
      // is set.
      constraints.set("received_or_sent__or", Constraints{{"txo.address__in", mine}, {"txi.address__in", mine}});
    } else {
      if (f.is_my_output == true) constraints.set("txo.address__in", mine);
      if (f.is_my_output == false) constraints.set("txo.address__not_in", mine);
      if (f.is_my_input == true) constraints.set("txi.address__in", mine);
      // "Not my input" also matches transactions whose first input is not stored at all.
      if (f.is_my_input == false)
        constraints.set("is_my_input__or", Constraints{{"txi.address__is_null", true}, {"txi.address__not_in", mine}});
    }
    // Drops only type-0 outputs at our addresses in transactions whose stored first input is also
    // ours; a row passes if any one of the four conditions holds.
    if (f.exclude_internal_transfers)
      constraints.set("exclude_internal_payments__or", Constraints{{"txo.txo_type__not", 0},
                                                                   {"txo.address__not_in", mine},
                                                                   {"txi.address__is_null", true},
                                                                   {"txi.address__not_in", mine}});
  }
  if (f.is_spent == true) constraints.set("spent.txoid__is_not_null", true);
  // Unspent also means not reserved, so outputs held for a pending spend drop out of unspent lists
  // and balances.
  if (f.is_spent == false) {
    constraints.set("spent.txoid__is_null", true);
    constraints.set("txo.is_reserved", false);
  }
  return db::query(select, std::move(constraints));
}

std::vector<Row> fetch(Connection& c, const db::Query& q) { return c.fetch_all_named(q.sql, q.params); }

// An empty result or a NULL first cell reads as 0.
std::int64_t scalar(const std::vector<Row>& rows) {
  if (rows.empty() || rows[0][0].is_null()) return 0;
  return rows[0][0].as_int();
}

// The order outputs come in unless the caller says otherwise: mempool first, then newest.
const Sql TXO_ORDER{"CASE WHEN tx.height IN (0, -1) THEN 0 ELSE 1 END, tx.height DESC, tx.position DESC, txo.position"};

// "height" selects the default order and "none" removes ordering. Any other value, text or Sql,
// passes through as the caller's order.
void apply_txo_order(Constraints& constraints) {
  const auto* order = constraints.find("order_by");
  if (!order) {
    constraints.set("order_by", TXO_ORDER);
    return;
  }
  if (const auto* value = std::get_if<Value>(&order->v); value && value->is_text()) {
    if (value->as_text() == "height") constraints.set("order_by", TXO_ORDER);
    else if (value->as_text() == "none") constraints.take("order_by");
  }
}

using TxCache = std::unordered_map<std::string, TransactionPtr>;

// Keyed by txid, so rows of the same transaction share one parsed object and its annotations. The
// row needs the columns txid, raw, height, tx_position and is_verified.
TransactionPtr parse_tx(const Row& row, TxCache& cache) {
  const auto& txid = row["txid"].as_text();
  if (auto found = cache.find(txid); found != cache.end()) return found->second;
  auto tx = std::make_shared<Transaction>(row["raw"].as_blob().bytes);
  tx->height = static_cast<int>(row["height"].as_int());
  tx->position = static_cast<int>(row["tx_position"].as_int());
  tx->is_verified = row["is_verified"].as_int() != 0;
  cache.emplace(txid, tx);
  return tx;
}

// Looks the column up by name because the optional columns depend on the filter; a missing column
// and a NULL both give nullopt.
std::optional<bool> flag(const Row& row, std::string_view column) {
  for (std::size_t i = 0; i < row.columns().size(); ++i) {
    if (row.columns()[i] == column) return row[i].is_null() ? std::optional<bool>() : row[i].as_int() != 0;
  }
  return std::nullopt;
}

// ids in slices of at most 900 parameters.
template <typename F>
void for_each_slice(const std::vector<std::string>& ids, F&& fn) {
  // The last slice takes the remainder, and an empty list never calls fn.
  for (std::size_t start = 0; start < ids.size(); start += SLICE) {
    const auto end = std::min(ids.size(), start + SLICE);
    fn(ValueList(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

// Declared ahead because attach_channels and read_txos_sync call each other.
std::vector<OutputPtr> read_txos_sync(Connection& c, const TxoFilter& filter, Constraints constraints, bool no_tx,
                                      TxCache& cache);

// Only claims and support data can carry a signature; undecodable or unsigned payloads give
// nullopt.
std::optional<std::string> signing_channel_of(const Output& txo) {
  const schema::Signable* payload = nullptr;
  if (txo.is_claim()) payload = txo.can_decode_claim();
  else if (txo.is_support_data()) payload = txo.can_decode_support();
  if (!payload || !payload->is_signed()) return std::nullopt;
  return payload->signing_channel_id();
}

// The accounts' unspent channels that signed any of these outputs, attached to them.
void attach_channels(Connection& c, const TxoFilter& filter, std::vector<OutputPtr>& txos, TxCache& cache) {
  std::vector<std::string> channel_ids;
  for (const auto& txo : txos)
    if (auto id = signing_channel_of(*txo)) channel_ids.push_back(std::move(*id));
  if (channel_ids.empty()) return;
  // Sorting and then unique removes repeated channel ids, so each is queried once.
  std::sort(channel_ids.begin(), channel_ids.end());
  channel_ids.erase(std::unique(channel_ids.begin(), channel_ids.end()), channel_ids.end());
  TxoFilter channels_filter;
  channels_filter.accounts = filter.accounts;
  // Only unspent channels are looked up: a spent channel output is not attached.
  channels_filter.is_spent = false;
  // Keeps the nested read from attaching channels to the channels, which would recurse.
  channels_filter.no_channel_info = true;
  std::unordered_map<std::string, std::shared_ptr<const Output>> channels;
  for_each_slice(channel_ids, [&](ValueList slice) {
    Constraints constraints{{"txo.claim_id__in", std::move(slice)},
                            {"txo.txo_type", static_cast<int>(TxoType::channel)},
                            {"order_by", "none"}};
    // Shares the caller's cache, so transactions already parsed are not read again. emplace keeps
    // the first output for a repeated claim id.
    for (auto& channel : read_txos_sync(c, channels_filter, std::move(constraints), false, cache))
      channels.emplace(channel->claim_id(), std::move(channel));
  });
  for (auto& txo : txos) {
    const auto id = signing_channel_of(*txo);
    if (!id) continue;
    // Outputs signed by a channel not among the accounts' unspent channels keep channel unset.
    if (const auto found = channels.find(*id); found != channels.end()) txo->channel = found->second;
  }
}

// With no_tx, outputs are built from the stored amount and script with an id-only transaction
// reference. Otherwise each output is copied from its parsed transaction.
std::vector<OutputPtr> read_txos_sync(Connection& c, const TxoFilter& filter, Constraints constraints, bool no_tx,
                                      TxCache& cache) {
  // Applied again here because attach_channels and get_transactions call this function directly.
  apply_txo_order(constraints);
  // Raw transactions are read apart, once each: sorting and paging stay on the small columns.
  const Sql columns = no_tx ? Sql{"tx.txid, tx.height, txo.txo_type, txo.position AS txo_position, txo.amount, "
                                  "txo.script"}
                            : Sql{"tx.txid, txo.txo_type, txo.position AS txo_position"};
  const auto rows = fetch(c, select_txos_query(columns, filter, constraints));
  if (!no_tx) {
    std::vector<std::string> missing;
    for (const auto& row : rows)
      if (!cache.contains(row[0].as_text())) missing.push_back(row[0].as_text());
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    for_each_slice(missing, [&](ValueList slice) {
      const auto q = db::query(Sql{"SELECT txid, raw, height, position AS tx_position, is_verified FROM tx"},
                               {{"txid__in", std::move(slice)}});
      for (const auto& row : fetch(c, q)) parse_tx(row, cache);
    });
  }
  std::vector<OutputPtr> txos;
  txos.reserve(rows.size());
  for (const auto& row : rows) {
    const auto position = static_cast<std::uint32_t>(row["txo_position"].as_int());
    OutputPtr txo;
    if (no_tx) {
      txo = std::make_shared<Output>(row["amount"].as_int(), OutputScript(row["script"].as_blob().bytes));
      txo->set_tx_ref(TXRefImmutable::from_id(row["txid"].as_text(), static_cast<int>(row["height"].as_int())),
                      position);
    } else {
      const auto& tx = cache.at(row["txid"].as_text());
      // Guards cache.at's transaction against a stored position beyond its output list.
      if (position >= tx->outputs().size()) throw error::ValueError("stored output is not in its transaction");
      txo = std::make_shared<Output>(tx->outputs()[position]);
    }
    txo->is_spent = flag(row, "is_spent");
    txo->is_my_output = flag(row, "is_my_output");
    txo->is_my_input = flag(row, "is_my_input");
    // Set only when both flag columns were selected and non-NULL: a type-0 output that is ours, in
    // a transaction whose first input is ours.
    if (txo->is_my_output && txo->is_my_input)
      txo->is_internal_transfer = row["txo_type"].as_int() == 0 && *txo->is_my_output && *txo->is_my_input;
    // The column exists only when include_received_tips was set, so it is searched for by name.
    for (std::size_t i = 0; i < row.columns().size(); ++i)
      if (row.columns()[i] == "received_tips") txo->received_tips = row[i].as_int();
    txos.push_back(std::move(txo));
  }
  // Channels need parsed payloads and the accounts' own channels, hence the three conditions.
  if (!no_tx && !filter.no_channel_info && !filter.accounts.empty()) attach_channels(c, filter, txos, cache);
  return txos;
}

// Each slice becomes its own UPDATE; the WHERE clause comes from the constraint builder and
// is_reserved is bound by name after it.
void set_reserved(Connection& c, const std::vector<std::string>& txoids, bool reserved) {
  for_each_slice(txoids, [&](ValueList slice) {
    Constraints where{{"txoid__in", std::move(slice)}};
    auto [condition, params] = db::constraints_to_sql(where);
    params.emplace_back("is_reserved", reserved);
    c.execute_named("UPDATE txo SET is_reserved = :is_reserved WHERE " + condition, params);
  });
}

// Worked example: history "a:5:b:12:c:3:" with above_height 10 keeps only "a:5:" and sets cut,
// since b at height 12 stops the scan and c is dropped though lower. cut stays false only when
// every entry survives.
std::vector<std::string> history_entries_kept(std::string_view history, std::int64_t above_height,
                                              const std::unordered_set<std::string>& rewound, bool* cut) {
  // "txid:height:" entries; everything from the first rewound one on goes.
  std::vector<std::string> kept;
  std::size_t at = 0;
  *cut = false;
  while (at < history.size()) {
    const auto colon = history.find(':', at);
    const auto second = colon == std::string_view::npos ? colon : history.find(':', colon + 1);
    if (second == std::string_view::npos) {
      *cut = true;  // a torn entry: refetch it too
      break;
    }
    const std::string txid(history.substr(at, colon - at));
    const auto height_text = history.substr(colon + 1, second - colon - 1);
    std::int64_t height = 0;
    try {
      height = std::stoll(std::string(height_text));
    } catch (const std::exception&) {
      *cut = true;
      break;
    }
    // Entries are dropped both by height and by txid, because a rewound transaction may appear in
    // a history with a height recorded before the rewind.
    if (height > above_height || rewound.contains(txid)) {
      *cut = true;
      break;
    }
    kept.push_back(std::string(history.substr(at, second + 1 - at)));
    at = second + 1;
  }
  return kept;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

crypto::PublicKey AddressRecord::public_key(const crypto::Network& network) const {
  return crypto::PublicKey(network, pubkey, chain_code, n, depth);
}

// headers may be null; days are then left unestimated for transactions without their own
// julian_day.
Database::Database(std::filesystem::path path, const crypto::Network& network, const JulianDayEstimator* headers)
    : db::SQLiteMixin(std::move(path)), network_(network), headers_(headers) {}

std::vector<std::string> Database::pragmas() const {
  // The version check runs with foreign keys switched off, which needs them on first.
  // Commits are not synced one by one: with the write-ahead log a power cut can lose only the
  // last commits, never consistency, and everything here is refetched from the wallet server
  // when an address's status no longer matches (keys live in the wallet file, not here).
  return {"pragma journal_mode = wal", "pragma synchronous = normal", "pragma foreign_keys = on"};
}

std::vector<std::string> Database::pragmas_after_open() const {
  // The wallet stores payments to addresses it does not hold: references are not enforced.
  return {"pragma foreign_keys = off"};
}

// Returns false without changing anything for any version but "1.5", or when no txo table exists
// yet.
bool Database::upgrade(Connection& c, const std::string& stored_version) {
  if (stored_version != "1.5") return false;
  if (!c.fetch_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'txo'")) return false;
  // Existing rows get has_source 1 by the column default.
  c.execute("ALTER TABLE txo ADD COLUMN has_source bool DEFAULT 1");
  c.execute("UPDATE version SET version = ?", {std::string(SCHEMA_VERSION)});
  return true;
}

// Each "txid:height:" entry holds two colons, so "a:5:b:12:" gives 4 / 2 = 2.
std::int64_t Database::used_times(std::string_view history) {
  return static_cast<std::int64_t>(std::count(history.begin(), history.end(), ':')) / 2;
}

// ---- writing ----

Awaitable<void> Database::insert_transaction(const Transaction& tx) {
  // Rows are built before the closure, so it captures only plain data. INSERT_TX fails for a txid
  // already stored.
  std::function<void(Connection&)> work = [rows = tx_rows(tx, network_, headers_)](Connection& c) {
    c.execute(INSERT_TX, tx_params(rows));
  };
  co_await database().run(std::move(work));
}

Awaitable<void> Database::update_transaction(const Transaction& tx) {
  // Touches only height, position and verification; raw bytes, day and outputs stay as stored.
  std::function<void(Connection&)> work = [txid = tx.id(), height = tx.height, position = tx.position,
                                           verified = tx.is_verified](Connection& c) {
    c.execute("UPDATE tx SET height = ?, position = ?, is_verified = ? WHERE txid = ?", {height, position, verified, txid});
  };
  co_await database().run(std::move(work));
}

Awaitable<void> Database::save_transaction_io(const Transaction& tx, std::string address, Bytes pubkey_hash,
                                              std::string history) {
  // A one-element batch, so single saves follow exactly the batch path.
  const std::vector<const Transaction*> txs{&tx};
  co_await save_transaction_io_batch(txs, std::move(address), std::move(pubkey_hash), std::move(history));
}

Awaitable<void> Database::save_transaction_io_batch(const std::vector<const Transaction*>& txs, std::string address,
                                                    Bytes pubkey_hash, std::string history) {
  std::vector<TxRows> rows;
  rows.reserve(txs.size());
  // The rows are built here, on the caller's side, so the closure never touches the Transaction
  // objects.
  for (const Transaction* tx : txs) rows.push_back(tx_rows(*tx, network_, headers_));
  std::function<void(Connection&)> work = [rows = std::move(rows), address = std::move(address),
                                           pubkey_hash = std::move(pubkey_hash),
                                           history = std::move(history)](Connection& c) {
    save_io(c, rows, address, pubkey_hash, history);
  };
  co_await database().run(std::move(work));
}

// OR IGNORE makes adding known keys harmless. A new pubkey_address row starts with NULL history
// and used_times 0.
Awaitable<void> Database::add_keys(std::string account, int chain, std::vector<AddressKey> keys) {
  std::function<void(Connection&)> work = [account = std::move(account), chain, keys = std::move(keys)](Connection& c) {
    std::vector<Params> accounts, addresses;
    for (const auto& key : keys) {
      accounts.push_back({account, key.address, chain, db::Blob{key.pubkey}, db::Blob{key.chain_code}, key.n, key.depth});
      addresses.push_back({key.address});
    }
    c.execute_many(
        "INSERT OR IGNORE INTO account_address (account, address, chain, pubkey, chain_code, n, depth) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        accounts);
    c.execute_many("INSERT OR IGNORE INTO pubkey_address (address) VALUES (?)", addresses);
  };
  co_await database().run(std::move(work));
}

Awaitable<void> Database::set_address_history(std::string address, std::string history) {
  // used_times is derived from the history rather than passed in, so the two cannot disagree.
  const auto times = used_times(history);
  Params params{history, times, address};
  co_await database().execute("UPDATE pubkey_address SET history = ?, used_times = ? WHERE address = ?",
                              std::move(params));
}

Awaitable<void> Database::reserve_outputs(std::vector<std::string> txoids, bool is_reserved) {
  std::function<void(Connection&)> work = [txoids = std::move(txoids), is_reserved](Connection& c) {
    set_reserved(c, txoids, is_reserved);
  };
  co_await database().run(std::move(work));
}

Awaitable<void> Database::release_outputs(std::vector<std::string> txoids) {
  co_await reserve_outputs(std::move(txoids), false);
}

// Without an account every reserved output is released; with one, only outputs at that account's
// addresses.
Awaitable<void> Database::release_all_outputs(std::optional<std::string> account) {
  if (!account) {
    co_await database().execute("UPDATE txo SET is_reserved = 0 WHERE is_reserved = 1");
    co_return;
  }
  Params params{*account};
  co_await database().execute(
      "UPDATE txo SET is_reserved = 0 WHERE is_reserved = 1 AND txo.address IN "
      "(SELECT address FROM account_address WHERE account = ?)",
      std::move(params));
}

Awaitable<bool> Database::rewind_blockchain(std::int64_t above_height) {
  std::function<bool(Connection&)> work = [above_height](Connection& c) {
    std::unordered_set<std::string> rewound;
    // The ids are collected before the UPDATE below sets their height to 0; afterwards they would
    // no longer match height > above_height.
    for (const auto& row : c.fetch_all("SELECT txid FROM tx WHERE height > ?", {above_height}))
      rewound.insert(row[0].as_text());
    c.execute("UPDATE tx SET height = 0, is_verified = 0, day = NULL WHERE height > ?", {above_height});
    std::vector<Params> updates;
    for (const auto& row : c.fetch_all("SELECT address, history FROM pubkey_address WHERE history IS NOT NULL")) {
      bool cut = false;
      // Addresses whose history survives whole are not rewritten; the others keep the entries
      // before the cut, and used_times becomes their count.
      const auto kept = history_entries_kept(row[1].as_text(), above_height, rewound, &cut);
      if (!cut) continue;
      std::string history;
      for (const auto& entry : kept) history += entry;
      // An empty history reads as never synchronised, so the address is fetched whole again.
      updates.push_back({history.empty() ? Value() : Value(history), static_cast<std::int64_t>(kept.size()),
                         row[0].as_text()});
    }
    // All trimmed histories are written in this same closure, after the transaction rows were
    // reset.
    c.execute_many("UPDATE pubkey_address SET history = ?, used_times = ? WHERE address = ?", updates);
    return true;
  };
  co_return co_await database().run(std::move(work));
}

// ---- coin selection ----

namespace {

// effective is the output amount minus the fee of spending it, so it is always positive for a kept
// candidate.
struct Candidate {
  std::string txoid;
  std::string txid;
  std::uint32_t position;
  std::int64_t effective;
};

// The size of a signed input spending a pay-to-pubkey-hash output.
std::int64_t pubkey_hash_spend_size() {
  // Computed once, on the first call, from the input Input::spend builds for a pay-to-pubkey-hash
  // output with a 20-byte zero hash.
  static const std::int64_t size = [] {
    Transaction tx;
    std::vector<Output> outputs;
    outputs.push_back(Output::pay_pubkey_hash(0, Bytes(20, 0)));
    tx.add_outputs(std::move(outputs));
    return static_cast<std::int64_t>(Input::spend(tx.outputs()[0]).size());
  }();
  return size;
}

// floor × multiplier, or nullopt when it passes the largest amount.
std::optional<std::int64_t> band_top(std::int64_t floor, std::int64_t multiplier) {
  std::int64_t top = 0;
  // For example, a floor of 10^16 times a multiplier of 10^4 overflows, so that band has no top.
  if (__builtin_mul_overflow(floor, multiplier, &top)) return std::nullopt;
  return top;
}

}  // namespace

// Scans unspent type-0 outputs in amount bands, from min_amount (at least 1) up, until the
// effective amounts reach reserve_amount. Every returned estimator is built from its parsed
// transaction output.
Awaitable<std::vector<OutputEffectiveAmountEstimator>> Database::get_spendable_utxos(
    std::int64_t reserve_amount, std::vector<std::string> accounts, std::int64_t min_amount, std::int64_t fee_per_byte,
    bool set_reserved_flag, bool return_insufficient_funds) {
  // Without accounts nothing is ours to spend (the payments we made to others are stored too).
  if (accounts.empty()) co_return std::vector<OutputEffectiveAmountEstimator>{};
  const FeeRates rates{fee_per_byte, 0};
  // What spending any pay-to-pubkey-hash output costs: its signed input's size times the rate.
  const std::int64_t spend_fee = checked_mul(pubkey_hash_spend_size(), fee_per_byte);
  using Result = std::vector<OutputEffectiveAmountEstimator>;
  std::function<Result(Connection&)> work = [=](Connection& c) -> Result {
    const std::int64_t target = reserve_amount;
    // A floor of 0 would keep every band empty: amounts start at 1.
    std::int64_t floor = std::max<std::int64_t>(min_amount, 1);
    // The first bands are [floor, floor × 100), e.g. [1, 100), then [100, 10000).
    std::optional<std::int64_t> multiplier = 100;
    int misses = 0;
    __int128 collected = 0;
    std::vector<Candidate> taken;
    bool last_band = false;
    // The loop stops at the target, after five bands in a row yield nothing, or after the band
    // that is open above.
    while (collected < target && misses < 5 && !last_band) {
      const auto top = multiplier ? band_top(floor, *multiplier) : std::nullopt;
      // Past the largest amount the band is open above: the biggest coins are found too.
      last_band = !top;
      // Each band is read in ascending amount order, newer transactions first among equal amounts.
      Constraints constraints{{"txo.txo_type", 0},
                              {"txo.amount__gte", floor},
                              {"order_by", Sql{"txo.amount, tx.height DESC"}}};
      if (top) constraints.set("txo.amount__lt", *top);
      TxoFilter filter;
      filter.accounts = accounts;
      filter.is_spent = false;
      const auto rows = fetch(
          c, select_txos_query(Sql{"txo.txoid, txo.txid, txo.position, txo.amount, tx.is_verified"}, filter, constraints));
      std::vector<Candidate> unverified;
      bool took = false;
      for (const auto& row : rows) {
        const std::int64_t amount = row[3].as_int();
        // Dust: an output worth no more than the fee of spending it adds nothing.
        if (amount <= spend_fee) continue;
        Candidate candidate{row[0].as_text(), row[1].as_text(), static_cast<std::uint32_t>(row[2].as_int()),
                            amount - spend_fee};
        // Unverified outputs are set aside and taken only after the band's verified ones, and only
        // while the target is still unmet.
        if (row[4].as_int() == 0) {
          unverified.push_back(std::move(candidate));
          continue;
        }
        collected += candidate.effective;
        taken.push_back(std::move(candidate));
        took = true;
        // Stops within the band as soon as the target is met, so the largest outputs of the band
        // are not taken needlessly.
        if (collected >= target) break;
      }
      for (auto& candidate : unverified) {
        if (collected >= target) break;
        collected += candidate.effective;
        taken.push_back(std::move(candidate));
        took = true;
      }
      // The next band starts where this one ended.
      if (top) floor = *top;
      if (took) {
        misses = 0;
        multiplier = 100;
      } else {
        ++misses;
        // After a miss the multiplier is squared, so empty ranges are crossed faster. For example,
        // from floor 100 with multiplier 100 to floor 10000 with multiplier 10000, giving [10000,
        // 10^8). Overflow leaves the next band open above.
        multiplier = multiplier ? band_top(*multiplier, *multiplier) : std::nullopt;
      }
    }
    const bool enough = collected >= target;
    // Short of the target, the result is empty unless return_insufficient_funds asks for the
    // partial selection, which is then never reserved.
    if (!enough && !return_insufficient_funds) return {};
    std::vector<std::string> txoids, txids;
    for (const auto& candidate : taken) {
      txoids.push_back(candidate.txoid);
      txids.push_back(candidate.txid);
    }
    // Reserving in the same closure that selected means later unspent queries, which require
    // is_reserved = 0, skip these outputs.
    if (enough && set_reserved_flag) set_reserved(c, txoids, true);
    std::sort(txids.begin(), txids.end());
    txids.erase(std::unique(txids.begin(), txids.end()), txids.end());
    TxCache cache;
    for_each_slice(txids, [&](ValueList slice) {
      const auto q = db::query(
          Sql{"SELECT txid, raw, height, position AS tx_position, is_verified FROM tx"}, {{"txid__in", std::move(slice)}});
      for (const auto& row : fetch(c, q)) parse_tx(row, cache);
    });
    Result estimators;
    estimators.reserve(taken.size());
    for (const auto& candidate : taken) {
      const auto& tx = cache.at(candidate.txid);
      // candidate.position indexes the parsed transaction's outputs.
      estimators.emplace_back(rates, std::make_shared<const Output>(tx->outputs()[candidate.position]));
    }
    return estimators;
  };
  co_return co_await database().run(std::move(work));
}

// ---- transactions ----

namespace {

// position is aliased to tx_position because parse_tx reads that name.
const Sql TX_COLUMNS{"txid, raw, height, position AS tx_position, is_verified"};

// With accounts, only transactions where the accounts received an output or spent through an input
// are kept; without them, the caller's constraints alone decide.
db::Query transactions_query(const Sql& columns, const std::vector<std::string>& accounts, Constraints constraints) {
  if (!accounts.empty()) {
    std::vector<Sql> marks;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      const std::string name = "$account" + std::to_string(i);
      marks.push_back(Sql::param(name));
      constraints.set(name, accounts[i]);
    }
    const Sql in = Sql{"account_address.account IN ("} + Sql::join(marks, Sql{", "}) + Sql{")"};
    // The "#mine" tag keeps this key apart from a caller's own txid__in, so both conditions apply.
    constraints.set("txid__in#mine", Sql{"SELECT txo.txid FROM txo JOIN account_address USING (address) WHERE "} + in +
                                         Sql{" UNION SELECT txi.txid FROM txi JOIN account_address USING (address) WHERE "} +
                                         in);
  }
  return db::query(Sql{"SELECT "} + columns + Sql{" FROM tx"}, std::move(constraints));
}

}  // namespace

// read_only sends the work through database().read, and any other call through database().run.
template <typename R>
static Awaitable<R> run_on(db::AIOSQLite& database, bool read_only, std::function<R(Connection&)> fn) {
  if (read_only) co_return co_await database.read<R>(std::move(fn));
  co_return co_await database.run<R>(std::move(fn));
}

Awaitable<std::vector<Row>> Database::select_transactions(Sql columns, std::vector<std::string> accounts,
                                                          Constraints constraints, bool read_only) {
  const auto q = transactions_query(columns, accounts, std::move(constraints));
  std::function<std::vector<Row>(Connection&)> work = [q](Connection& c) { return fetch(c, q); };
  co_return co_await run_on<std::vector<Row>>(database(), read_only, std::move(work));
}

Awaitable<std::vector<TransactionPtr>> Database::get_transactions(std::vector<std::string> accounts,
                                                                  Constraints constraints, bool read_only) {
  // Without accounts, a txid or txid__in condition is required, so the query cannot span every
  // stored transaction.
  if (accounts.empty() && !constraints.contains("txid") && !constraints.contains("txid__in"))
    throw error::ValueError("'accounts' argument required when no 'txid' constraint is present");
  // The default order puts height 0 first, then the newest heights, then later positions within a
  // block.
  if (!constraints.contains("order_by"))
    constraints.set("order_by", Sql{"height = 0 DESC, height DESC, position DESC"});
  const auto q = transactions_query(TX_COLUMNS, accounts, std::move(constraints));
  // Parses the transactions, annotates their outputs from the stored rows, then attaches to each
  // input the stored output it spends.
  std::function<std::vector<TransactionPtr>(Connection&)> work = [q, accounts](Connection& c) {
    TxCache cache;
    std::vector<TransactionPtr> txs;
    std::vector<std::string> txids;
    for (const auto& row : fetch(c, q)) {
      txs.push_back(parse_tx(row, cache));
      txids.push_back(row["txid"].as_text());
    }
    // Annotations of the outputs we store, by output id.
    std::unordered_map<std::string, OutputPtr> annotated;
    TxoFilter filter;
    filter.accounts = accounts;
    filter.is_my_output = std::nullopt;
    // The ownership columns are requested only when accounts exist, since they are built from the
    // accounts' addresses.
    filter.include_is_my_output = !accounts.empty();
    filter.include_is_my_input = !accounts.empty();
    filter.include_is_spent = true;
    TxCache unused;
    // The annotation read uses no_tx, so it parses no raw transactions.
    for_each_slice(txids, [&](ValueList slice) {
      for (auto& txo : read_txos_sync(c, filter, {{"txid__in", std::move(slice)}, {"order_by", "none"}}, true, unused))
        annotated.emplace(txo->id(), txo);
    });
    std::vector<std::string> spent_ids;
    for (const auto& tx : txs) {
      for (std::size_t i = 0; i < tx->outputs().size(); ++i) {
        Output& out = tx->output(i);
        const auto found = annotated.find(out.id());
        if (found != annotated.end()) {
          out.update_annotations(found->second.get());
        } else {
          // Outputs with no stored row are marked as neither ours nor funded by us, instead of
          // being left unknown.
          out.is_my_output = false;
          out.is_my_input = false;
        }
      }
      for (const Input& txi : tx->inputs())
        if (!txi.is_coinbase()) spent_ids.push_back(txi.txo_ref().id());
    }
    // The outputs our inputs spend, where we stored them.
    std::unordered_map<std::string, OutputPtr> spent;
    // Spent outputs need no is_spent column, which saves the spent join.
    TxoFilter spent_filter = filter;
    spent_filter.include_is_spent = false;
    for_each_slice(spent_ids, [&](ValueList slice) {
      for (auto& txo : read_txos_sync(c, spent_filter, {{"txoid__in", std::move(slice)}, {"order_by", "none"}}, false, unused))
        spent.emplace(txo->id(), txo);
    });
    for (const auto& tx : txs) {
      for (std::size_t i = 0; i < tx->inputs().size(); ++i) {
        Input& txi = tx->input(i);
        if (txi.is_coinbase()) continue;
        // Inputs spending outputs that are not stored keep no attached output.
        if (const auto found = spent.find(txi.txo_ref().id()); found != spent.end()) txi.set_txo(found->second);
      }
      // A transaction whose output 1 holds purchase data gets that output linked to its payment,
      // output 0.
      if (tx->outputs().size() >= 2 && tx->outputs()[1].can_decode_purchase_data())
        tx->output(0).purchase = std::make_shared<const Output>(tx->outputs()[1]);
    }
    return txs;
  };
  co_return co_await run_on<std::vector<TransactionPtr>>(database(), read_only, std::move(work));
}

Awaitable<std::int64_t> Database::get_transaction_count(std::vector<std::string> accounts, Constraints constraints,
                                                        bool read_only) {
  // A count needs no order or paging; a limit or offset could drop its single row.
  constraints.take("order_by");
  constraints.take("limit");
  constraints.take("offset");
  const auto q = transactions_query(Sql{"COUNT(*)"}, accounts, std::move(constraints));
  std::function<std::int64_t(Connection&)> work = [q](Connection& c) { return scalar(fetch(c, q)); };
  co_return co_await run_on<std::int64_t>(database(), read_only, std::move(work));
}

Awaitable<TransactionPtr> Database::get_transaction(std::vector<std::string> accounts, std::string txid,
                                                    bool read_only) {
  // limit 1 caps the read, and the txid condition lets get_transactions accept an empty accounts
  // list.
  Constraints constraints{{"txid", std::move(txid)}, {"limit", 1}};
  auto txs = co_await get_transactions(std::move(accounts), std::move(constraints), read_only);
  // nullptr when no stored transaction has this txid or, with accounts, none of theirs does.
  co_return txs.empty() ? nullptr : txs.front();
}

// ---- outputs ----

Awaitable<std::vector<Row>> Database::select_txos(Sql columns, TxoFilter filter, Constraints constraints) {
  const auto q = select_txos_query(columns, filter, constraints);
  std::function<std::vector<Row>(Connection&)> work = [q](Connection& c) { return fetch(c, q); };
  co_return co_await run_on<std::vector<Row>>(database(), filter.read_only, std::move(work));
}

Awaitable<std::vector<OutputPtr>> Database::read_txos(TxoFilter filter, Constraints constraints, bool no_tx) {
  // Built on the loop so a bad map fails before any thread is involved.
  apply_txo_order(constraints);
  select_txos_query(Sql{"txo.txoid"}, filter, constraints);
  // The closure gets copies of filter and constraints, so it stays valid after this coroutine's
  // arguments are gone.
  std::function<std::vector<OutputPtr>(Connection&)> work = [filter, constraints, no_tx](Connection& c) {
    TxCache cache;
    return read_txos_sync(c, filter, constraints, no_tx, cache);
  };
  co_return co_await run_on<std::vector<OutputPtr>>(database(), filter.read_only, std::move(work));
}

Awaitable<std::vector<OutputPtr>> Database::get_txos(TxoFilter filter, Constraints constraints, bool no_tx) {
  co_return co_await read_txos(std::move(filter), std::move(constraints), no_tx);
}

namespace {
// Aggregates return one row, which an offset could skip; ordering and limits do not apply to them.
void drop_paging(Constraints& constraints) {
  constraints.take("order_by");
  constraints.take("limit");
  constraints.take("offset");
}
}  // namespace

Awaitable<std::int64_t> Database::get_txo_count(TxoFilter filter, Constraints constraints) {
  drop_paging(constraints);
  const auto rows = co_await select_txos(Sql{"COUNT(*)"}, std::move(filter), std::move(constraints));
  co_return scalar(rows);
}

Awaitable<std::int64_t> Database::get_txo_sum(TxoFilter filter, Constraints constraints) {
  drop_paging(constraints);
  const auto rows = co_await select_txos(Sql{"COALESCE(SUM(txo.amount), 0)"}, std::move(filter), std::move(constraints));
  co_return scalar(rows);
}

// Only the exact form YYYY-MM-DD is accepted; anything else throws error::ValueError.
double Database::julian_day_of(std::string_view iso) {
  const auto digits = [&](std::size_t at, std::size_t n) {
    std::int64_t value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (iso[i] < '0' || iso[i] > '9') throw error::ValueError("not an ISO date: " + std::string(iso));
      value = value * 10 + (iso[i] - '0');
    }
    return value;
  };
  if (iso.size() != 10 || iso[4] != '-' || iso[7] != '-') throw error::ValueError("not an ISO date: " + std::string(iso));
  const std::int64_t year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  // Only the ranges are checked: the day is not compared with the month's length.
  if (month < 1 || month > 12 || day < 1 || day > 31) throw error::ValueError("not an ISO date: " + std::string(iso));
  // Gregorian calendar to Julian day number (the day that starts at noon of that date), then
  // back half a day to the date's midnight, where the header store's estimates fall.
  const std::int64_t a = (14 - month) / 12;
  const std::int64_t y = year + 4800 - a;
  const std::int64_t m = month + 12 * a - 3;
  // Worked example for 2000-01-01: a = 1, y = 6799, m = 10, and the sum is 2451545, so the result
  // is 2451544.5.
  return static_cast<double>(day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045) - 0.5;
}

Awaitable<std::vector<std::pair<std::string, std::int64_t>>> Database::get_txo_plot(
    TxoFilter filter, Constraints constraints, std::optional<std::string> start_day, std::int64_t days_back,
    std::optional<std::string> end_day, std::optional<std::int64_t> days_after, double tip_julian_day) {
  // Without start_day the range starts days_back days before tip_julian_day.
  const double start = start_day ? julian_day_of(*start_day) : tip_julian_day - static_cast<double>(days_back);
  constraints.set("tx.day__gte", start);
  if (end_day) constraints.set("tx.day__lte", julian_day_of(*end_day));
  else if (days_after) constraints.set("tx.day__lte", start + static_cast<double>(*days_after));
  // Rows are grouped per stored day; transactions with a NULL day fail the lower bound and are
  // left out.
  constraints.set("group_by", Sql{"tx.day"});
  constraints.set("order_by", Sql{"tx.day"});
  // SQLite's DATE turns the stored Julian day number back into a text date for each group.
  const auto rows =
      co_await select_txos(Sql{"DATE(tx.day) AS day, COALESCE(SUM(txo.amount), 0) AS total"}, std::move(filter),
                           std::move(constraints));
  std::vector<std::pair<std::string, std::int64_t>> plot;
  plot.reserve(rows.size());
  for (const auto& row : rows) plot.emplace_back(row[0].as_text(), row[1].as_int());
  co_return plot;
}

Awaitable<std::vector<OutputPtr>> Database::get_utxos(TxoFilter filter, Constraints constraints) {
  // Overrides whatever is_spent the caller set.
  filter.is_spent = false;
  co_return co_await read_txos(std::move(filter), std::move(constraints), false);
}

Awaitable<std::int64_t> Database::get_utxo_count(TxoFilter filter, Constraints constraints) {
  filter.is_spent = false;
  co_return co_await get_txo_count(std::move(filter), std::move(constraints));
}

Awaitable<std::int64_t> Database::get_balance(std::vector<std::string> accounts, Constraints constraints,
                                              bool read_only) {
  if (accounts.empty()) throw error::ValueError("'wallet' or 'accounts' constraints required to calculate balance");
  TxoFilter filter;
  filter.accounts = std::move(accounts);
  filter.is_spent = false;
  filter.read_only = read_only;
  co_return co_await get_txo_sum(std::move(filter), std::move(constraints));
}

Awaitable<DetailedBalance> Database::get_detailed_balance(std::vector<std::string> accounts, bool read_only,
                                                         Constraints constraints) {
  if (accounts.empty()) throw error::ValueError("'wallet' or 'accounts' constraints required to calculate balance");
  TxoFilter filter;
  filter.accounts = accounts;
  filter.is_spent = false;
  filter.read_only = read_only;
  filter.include_is_my_input = true;  // joins the first input, for the account's own supports
  Sql my_account_marks;
  // The loop starts at 1 because ":$account0" is already in the column text. select_txos_query
  // binds every "$account" key, since accounts is not empty.
  for (std::size_t i = 1; i < accounts.size(); ++i)
    my_account_marks += Sql{", "} + Sql::param("$account" + std::to_string(i));
  // reserved counts every unspent output that is neither plain nor a purchase. my_supports counts
  // supports whose first input is ours, and the other supports count as tips. For example, total
  // 100 with a 30 claim, a 10 own support and a 5 tip gives reserved 45, available 55, supports
  // 10, tips 5.
  const Sql columns =
      Sql{"COALESCE(SUM(txo.amount), 0) AS total, "
          "COALESCE(SUM(CASE WHEN txo.txo_type NOT IN (0, 4) THEN txo.amount ELSE 0 END), 0) AS reserved, "
          "COALESCE(SUM(CASE WHEN txo.txo_type IN (1, 2, 5, 6) THEN txo.amount ELSE 0 END), 0) AS claims, "
          "COALESCE(SUM(CASE WHEN txo.txo_type = 3 THEN txo.amount ELSE 0 END), 0) AS supports, "
          "COALESCE(SUM(CASE WHEN txo.txo_type = 3 AND txi.address IS NOT NULL AND txi.address IN "
          "(SELECT address FROM account_address WHERE account IN (:$account0"} +
      my_account_marks + Sql{")) THEN txo.amount ELSE 0 END), 0) AS my_supports"};
  const auto rows = co_await select_txos(columns, filter, std::move(constraints));
  DetailedBalance balance;
  // An aggregate with no grouping returns exactly one row.
  const auto& row = rows.at(0);
  balance.total = row["total"].as_int();
  balance.reserved = row["reserved"].as_int();
  balance.available = balance.total - balance.reserved;
  balance.claims = row["claims"].as_int();
  balance.supports = row["my_supports"].as_int();
  balance.tips = row["supports"].as_int() - balance.supports;
  co_return balance;
}

namespace {
Constraints with_types(Constraints constraints, const std::vector<std::string>& claim_types) {
  // A caller's own txo_type or txo_type__in wins over claim_types.
  if (constraints.contains("txo_type") || constraints.contains("txo_type__in")) return constraints;
  ValueList codes;
  // No names means every claim type; any unknown name throws before a query is built.
  if (claim_types.empty()) {
    for (int code : CLAIM_TYPES) codes.emplace_back(code);
  } else {
    for (const auto& name : claim_types) {
      const auto code = txo_type_code(name);
      if (!code) throw error::ValueError("unknown claim type: " + name);
      codes.emplace_back(*code);
    }
  }
  constraints.set("txo_type__in", std::move(codes));
  return constraints;
}
}  // namespace

Awaitable<std::vector<OutputPtr>> Database::get_claims(TxoFilter filter, Constraints constraints,
                                                       std::vector<std::string> claim_types) {
  co_return co_await get_utxos(std::move(filter), with_types(std::move(constraints), claim_types));
}

Awaitable<std::int64_t> Database::get_claim_count(TxoFilter filter, Constraints constraints,
                                                  std::vector<std::string> claim_types) {
  co_return co_await get_utxo_count(std::move(filter), with_types(std::move(constraints), claim_types));
}

Awaitable<std::vector<OutputPtr>> Database::get_streams(TxoFilter filter, Constraints constraints) {
  // Overrides any txo_type the caller passed.
  constraints.set("txo_type", static_cast<int>(TxoType::stream));
  co_return co_await get_utxos(std::move(filter), std::move(constraints));
}

Awaitable<std::vector<OutputPtr>> Database::get_channels(TxoFilter filter, Constraints constraints) {
  constraints.set("txo_type", static_cast<int>(TxoType::channel));
  co_return co_await get_utxos(std::move(filter), std::move(constraints));
}

Awaitable<std::vector<OutputPtr>> Database::get_supports(TxoFilter filter, Constraints constraints) {
  constraints.set("txo_type", static_cast<int>(TxoType::support));
  co_return co_await get_utxos(std::move(filter), std::move(constraints));
}

Awaitable<std::vector<OutputPtr>> Database::get_collections(TxoFilter filter, Constraints constraints) {
  constraints.set("txo_type", static_cast<int>(TxoType::collection));
  co_return co_await get_utxos(std::move(filter), std::move(constraints));
}

namespace {
db::Query purchases_query(const Sql& columns, const std::vector<std::string>& accounts, Constraints constraints) {
  // Purchases are the transactions one of the accounts' inputs funded.
  if (accounts.empty()) throw error::ValueError("'accounts' argument required to find purchases");
  bool constrained = false;
  // Any key starting with purchased_claim_id counts as a caller's own condition and replaces the
  // default not-null test.
  for (const auto& [key, value] : constraints.items()) constrained |= key.starts_with("purchased_claim_id");
  if (!constrained) constraints.set("purchased_claim_id__is_not_null", true);
  std::vector<Sql> marks;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const std::string name = "$account" + std::to_string(i);
    marks.push_back(Sql::param(name));
    constraints.set(name, accounts[i]);
  }
  constraints.set("txid__in#funded", Sql{"SELECT txi.txid FROM txi JOIN account_address USING (address) WHERE "
                                         "account_address.account IN ("} +
                                         Sql::join(marks, Sql{", "}) + Sql{")"});
  return db::query(Sql{"SELECT "} + columns + Sql{" FROM tx"}, std::move(constraints));
}
}  // namespace

Awaitable<std::vector<OutputPtr>> Database::get_purchases(std::vector<std::string> accounts, Constraints constraints,
                                                          bool read_only) {
  if (!constraints.contains("order_by")) constraints.set("order_by", Sql{"height = 0 DESC, height DESC, position DESC"});
  const auto q = purchases_query(TX_COLUMNS, accounts, std::move(constraints));
  std::function<std::vector<OutputPtr>(Connection&)> work = [q](Connection& c) {
    TxCache cache;
    std::vector<OutputPtr> purchases;
    for (const auto& row : fetch(c, q)) {
      const auto tx = parse_tx(row, cache);
      // A transaction without outputs gives no purchase; one with a single output gives a payment
      // with no linked purchase data.
      if (tx->outputs().empty()) continue;
      auto payment = std::make_shared<Output>(tx->outputs()[0]);
      if (tx->outputs().size() >= 2) payment->purchase = std::make_shared<const Output>(tx->outputs()[1]);
      purchases.push_back(std::move(payment));
    }
    return purchases;
  };
  co_return co_await run_on<std::vector<OutputPtr>>(database(), read_only, std::move(work));
}

Awaitable<std::int64_t> Database::get_purchase_count(std::vector<std::string> accounts, Constraints constraints,
                                                     bool read_only) {
  drop_paging(constraints);
  const auto q = purchases_query(Sql{"COUNT(*)"}, accounts, std::move(constraints));
  std::function<std::int64_t(Connection&)> work = [q](Connection& c) { return scalar(fetch(c, q)); };
  co_return co_await run_on<std::int64_t>(database(), read_only, std::move(work));
}

Awaitable<std::vector<OutputPtr>> Database::get_supports_summary(std::vector<std::string> accounts, bool read_only) {
  TxoFilter filter;
  filter.accounts = std::move(accounts);
  filter.is_spent = false;
  filter.include_is_my_input = true;
  filter.read_only = read_only;
  // Read with no_tx, so the summaries come from stored amounts and scripts, carrying is_my_input
  // from the first-input join.
  Constraints constraints{{"txo.txo_type", static_cast<int>(TxoType::support)}};
  co_return co_await read_txos(std::move(filter), std::move(constraints), true);
}

// ---- addresses ----

Awaitable<std::vector<Row>> Database::select_addresses(Sql columns, Constraints constraints, bool read_only) {
  // The join keeps only addresses that belong to some account.
  const auto q = db::query(Sql{"SELECT "} + columns + Sql{" FROM pubkey_address JOIN account_address USING (address)"},
                           std::move(constraints));
  std::function<std::vector<Row>(Connection&)> work = [q](Connection& c) { return fetch(c, q); };
  co_return co_await run_on<std::vector<Row>>(database(), read_only, std::move(work));
}

Awaitable<std::vector<AddressRecord>> Database::get_addresses(Constraints constraints, bool read_only) {
  const auto rows = co_await select_addresses(
      Sql{"address, account, chain, history, used_times, pubkey, chain_code, n, depth"}, std::move(constraints),
      read_only);
  std::vector<AddressRecord> records;
  records.reserve(rows.size());
  for (const auto& row : rows) {
    // Columns are read by position in the order of the select list; history may be NULL for an
    // address never synchronised.
    records.push_back({row[0].as_text(), row[1].as_text(), row[2].as_int(), row[3].as_optional_text(), row[4].as_int(),
                       row[5].as_blob().bytes, row[6].as_blob().bytes, row[7].as_int(), row[8].as_int()});
  }
  co_return records;
}

Awaitable<std::int64_t> Database::get_address_count(Constraints constraints, bool read_only) {
  drop_paging(constraints);
  co_return scalar(co_await select_addresses(Sql{"COUNT(*)"}, std::move(constraints), read_only));
}

Awaitable<std::optional<AddressRecord>> Database::get_address(Constraints constraints, bool read_only) {
  // Overrides any limit the caller set.
  constraints.set("limit", 1);
  auto records = co_await get_addresses(std::move(constraints), read_only);
  if (records.empty()) co_return std::nullopt;
  co_return std::move(records.front());
}

Awaitable<bool> Database::is_channel_key_used(std::string account, Bytes public_key) {
  std::function<bool(Connection&)> work = [account = std::move(account), public_key = std::move(public_key)](Connection& c) {
    // Reads every channel output stored at the account's addresses, spent ones included, and
    // decodes each to compare its key.
    const auto rows = c.fetch_all(
        "SELECT txo.amount, txo.script FROM txo JOIN account_address USING (address) "
        "WHERE account_address.account = ? AND txo.txo_type = ?",
        {account, static_cast<int>(TxoType::channel)});
    for (const auto& row : rows) {
      const Output txo(row[0].as_int(), OutputScript(row[1].as_blob().bytes));
      const schema::Claim* decoded = txo.can_decode_claim();
      if (!decoded || !decoded->is_channel()) continue;
      schema::Claim claim = *decoded;
      try {
        // Reading the key works on a copy of the claim, since the kind accessors are not const.
        if (claim.channel().public_key_bytes() == public_key) return true;
      } catch (const std::exception&) {
        // A key we cannot read is not this key.
      }
    }
    return false;
  };
  co_return co_await database().read<bool>(std::move(work));
}

}  // namespace vorn::wallet
