/*
 * Keeps a SQLite database's schema in step with a built-in chain of versioned SQL steps, and can
 * describe the resulting schema in a comparable form. Labelled sources are parsed into migrations,
 * and the strictly rising chain is then applied one step per write transaction. Each round checks
 * the history table against the chain by name and checksum before the next step runs and is
 * recorded. A separate entry point records steps without running them. The snapshot functions at
 * the end only read, and share no state with the runner beyond the connection passed in.
 */
#include "storage/migration_runner.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <tuple>

namespace ombrix::migration {

namespace {

// Held in 64 bits so that a wider parsed or stored number can be compared with it before being
// narrowed to the 32-bit version field.
constexpr std::uint64_t kMaxVersion = std::numeric_limits<std::uint32_t>::max();

// IF NOT EXISTS lets every round of apply_next run this statement again without harm. The checksum
// column is TEXT because the checksum is an unsigned 64-bit value, while SQLite integers are
// signed and stop at 2^63 - 1.
const std::string& create_history_sql() {
  static const std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(kSchemaHistoryTable) +
                                 " (version INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL,"
                                 " checksum TEXT NOT NULL)";
  return sql;
}

MigrationError error(MigrationError::Kind kind, std::string message) {
  return MigrationError{kind, std::move(message)};
}

MigrationError sql_error(const std::string& context, const sqlite::Error& e) {
  return error(MigrationError::Kind::Sql, context + ": " + e.message);
}

// Plain ASCII ranges, so the answer does not depend on the locale and bytes above 127 are refused.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Writes the field's length as eight big-endian bytes and then its bytes. The prefix keeps field
// boundaries distinct: "ab" followed by "c" gives different output from "a" followed by "bc",
// although the joined text is the same.
void append_field(std::string& out, std::string_view field) {
  std::uint64_t size = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  out.append(field);
}

// The recorded history must be a prefix-compatible record of the built-in
// chain before anything new is applied on top of it.
Status<MigrationError> verify_history(const std::vector<HistoryRow>& rows,
                                      std::span<const Migration> migrations) {
  // A repeated version would silently replace the earlier entry here; apply_migrations rules that
  // out by running check_chain_order first.
  std::map<std::uint32_t, const Migration*> by_version;
  for (const Migration& m : migrations) by_version[m.version] = &m;
  std::map<std::uint32_t, bool> recorded;
  for (const HistoryRow& row : rows) {
    auto found = by_version.find(row.version);
    // This is what happens when a database was migrated by a build with a longer chain: the run
    // stops rather than working on a schema it does not know.
    if (found == by_version.end()) {
      return make_err(error(MigrationError::Kind::Missing,
                            "missing migration: V" + std::to_string(row.version) + "__" + row.name +
                                " is recorded in the history but is not built in"));
    }
    const Migration& built_in = *found->second;
    if (row.name != built_in.name) {
      return make_err(error(MigrationError::Kind::Divergent,
                            "divergent migration V" + std::to_string(row.version) +
                                ": recorded as " + row.name + ", built in as " + built_in.name));
    }
    // The checksum covers the exact SQL text, so even a whitespace change to a step that has
    // already been applied ends up in this branch.
    const std::uint64_t expected = migration_checksum(built_in);
    if (row.checksum != expected) {
      return make_err(error(MigrationError::Kind::Divergent,
                            "divergent migration " + built_in.label() + ": recorded checksum " +
                                std::to_string(row.checksum) + " differs from built-in checksum " +
                                std::to_string(expected)));
    }
    recorded[row.version] = true;
  }
  // Relies on read_schema_history returning rows in ascending version order, which makes the last
  // row the highest.
  const std::uint32_t highest = rows.empty() ? 0 : rows.back().version;
  for (const Migration& m : migrations) {
    // Finds gaps below the highest recorded version. With V1 and V3 recorded and V1 to V4 built
    // in, V2 is an error because it would now run after V3, while V4 is merely pending.
    if (m.version < highest && !recorded.contains(m.version)) {
      return make_err(error(MigrationError::Kind::Missing,
                            "missing migration " + m.label() + ": not recorded although V" +
                                std::to_string(highest) + " is"));
    }
  }
  return Unit{};
}

// Versions must rise strictly, so duplicates are refused too. Gaps such as V1, V2, V5 are allowed,
// and a chain of zero or one migration passes without a comparison.
Status<MigrationError> check_chain_order(std::span<const Migration> migrations) {
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version <= migrations[i - 1].version) {
      return make_err(error(MigrationError::Kind::Parse,
                            "migrations out of order: " + migrations[i].label() + " after " +
                                migrations[i - 1].label()));
    }
  }
  return Unit{};
}

// Opens no transaction of its own; the row belongs to whatever transaction the caller has open.
// The version is the table's primary key, so recording the same version twice fails in run().
Status<MigrationError> insert_history_row(sqlite::Connection& connection, const Migration& migration) {
  const std::string label = migration.label();
  auto insert = connection.prepare("INSERT INTO " + std::string(kSchemaHistoryTable) +
                                   " (version, name, checksum) VALUES (?1, ?2, ?3)");
  if (!insert) return make_err(sql_error("cannot record migration " + label, insert.error()));
  (void)insert->bind_int64(1, migration.version);
  (void)insert->bind_text(2, migration.name);
  (void)insert->bind_text(3, std::to_string(migration_checksum(migration)));
  if (auto inserted = insert->run(); !inserted) {
    return make_err(sql_error("cannot record migration " + label, inserted.error()));
  }
  return Unit{};
}

// Applies the next pending migration, if any, in one write transaction.
// Returns its label, or nothing when the database is up to date.
Result<std::optional<std::string>, MigrationError> apply_next(sqlite::Connection& connection,
                                                              std::span<const Migration> migrations) {
  // Immediate mode takes the write lock at the start, before the history is read. No other
  // connection can then add a history row between that read and the insert below.
  auto tx = sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(sql_error("cannot begin migration transaction", tx.error()));
  if (auto created = connection.exec(create_history_sql()); !created) {
    return make_err(sql_error("cannot create the schema history", created.error()));
  }
  auto rows = read_schema_history(connection);
  if (!rows) return make_err(std::move(rows).error());
  if (auto verified = verify_history(*rows, migrations); !verified) {
    return make_err(std::move(verified).error());
  }
  // Zero stands for an empty history. It sorts below any valid version, as parse_migration accepts
  // none under 1.
  const std::uint32_t highest = rows->empty() ? 0 : rows->back().version;
  // The chain is in ascending order, so the first version above the highest recorded one is the
  // next to apply.
  auto next = std::find_if(migrations.begin(), migrations.end(),
                           [&](const Migration& m) { return m.version > highest; });
  // Even with nothing pending the commit is needed, since the history table may have just been
  // created in this transaction.
  if (next == migrations.end()) {
    if (auto committed = tx->commit(); !committed) {
      return make_err(sql_error("cannot commit the schema history", committed.error()));
    }
    return std::optional<std::string>();
  }
  const std::string label = next->label();
  if (auto ran = connection.exec(next->sql); !ran) {
    return make_err(sql_error("migration " + label + " failed", ran.error()));
  }
  // A COMMIT or ROLLBACK inside the migration's SQL would leave no transaction open here. The
  // history row would then be written on its own instead of together with the schema change it
  // records.
  if (!connection.in_transaction()) {
    return make_err(error(MigrationError::Kind::Sql,
                          "migration " + label + " ended its own transaction"));
  }
  // Recorded in the same transaction as the SQL above, so the change and its history row become
  // visible together or not at all.
  if (auto recorded = insert_history_row(connection, *next); !recorded) {
    return make_err(std::move(recorded).error());
  }
  if (auto committed = tx->commit(); !committed) {
    return make_err(sql_error("cannot commit migration " + label, committed.error()));
  }
  return std::optional<std::string>(label);
}

}  // namespace

// Rebuilds the label that parse_migration accepts: version 12 with name add_index gives
// V12__add_index. Because leading zeros are refused there, the round trip is exact.
std::string Migration::label() const { return "V" + std::to_string(version) + "__" + name; }

// Reads the label from left to right: V, digits, two underscores, then a name of letters, digits
// and underscores. For "V12__add_index" the digit loop stops at pos 3 with version 12, and the
// name starts at pos 5.
Result<Migration, MigrationError> parse_migration(std::string_view label, std::string_view sql) {
  auto fail = [&](const std::string& why) {
    return make_err(error(MigrationError::Kind::Parse,
                          "invalid migration " + std::string(label) + ": " + why));
  };
  if (label.size() < 2 || label[0] != 'V') return fail("name must start with V");
  std::size_t pos = 1;
  std::uint64_t version = 0;
  while (pos < label.size() && label[pos] >= '0' && label[pos] <= '9') {
    version = version * 10 + static_cast<std::uint64_t>(label[pos] - '0');
    // Checked after every digit, so the value stays within 32 bits before the next multiplication
    // and the 64-bit accumulator cannot overflow, however long the digit run is.
    if (version > kMaxVersion) return fail("version out of range");
    ++pos;
  }
  if (pos == 1) return fail("missing version");
  // Refuses both V0 and forms such as V01, so each version has one spelling. Zero must stay free
  // because the runner uses it to mean that nothing is recorded.
  if (label[1] == '0') return fail("version must be 1 or more, without leading zeros");
  // At the end of the label substr returns an empty view, so "V12" fails here without reading past
  // the end.
  if (label.substr(pos, 2) != "__") return fail("version must be followed by two underscores");
  const std::string_view name = label.substr(pos + 2);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_word_char)) {
    return fail("name must be a word");
  }
  // Empty SQL is caught as well, since all_of is true for an empty range.
  if (std::all_of(sql.begin(), sql.end(), is_blank)) return fail("empty SQL");
  const std::string text(sql);
  // sqlite3_complete needs a NUL-terminated string, hence the copy. It checks only that the text
  // ends with a finished statement, so a missing final semicolon is refused here, while a syntax
  // error surfaces only when the migration runs.
  if (sqlite3_complete(text.c_str()) == 0) return fail("SQL is not a complete statement");
  return Migration{static_cast<std::uint32_t>(version), std::string(name), text};
}

// Stops at the first source that fails to parse. The sources must already be listed in ascending
// version order; they are checked, not sorted.
Result<std::vector<Migration>, MigrationError> parse_migrations(
    std::span<const MigrationSource> sources) {
  std::vector<Migration> migrations;
  migrations.reserve(sources.size());
  for (const MigrationSource& source : sources) {
    auto parsed = parse_migration(source.label, source.sql);
    if (!parsed) return make_err(std::move(parsed).error());
    migrations.push_back(std::move(*parsed));
  }
  if (auto ordered = check_chain_order(migrations); !ordered) {
    return make_err(std::move(ordered).error());
  }
  return migrations;
}

// Hashes version, name and SQL as length-prefixed fields and keeps the first eight digest bytes as
// a big-endian number. These values are stored in databases, so changing the field order, the
// prefix or the byte order would make every recorded migration look divergent.
std::uint64_t migration_checksum(const Migration& migration) {
  std::string input;
  const std::array<char, 4> version{
      static_cast<char>(migration.version >> 24), static_cast<char>(migration.version >> 16),
      static_cast<char>(migration.version >> 8), static_cast<char>(migration.version)};
  append_field(input, std::string_view(version.data(), version.size()));
  append_field(input, migration.name);
  append_field(input, migration.sql);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  // SHA-256 over an in-memory buffer cannot fail short of memory exhaustion.
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha256(), nullptr);
  std::uint64_t checksum = 0;
  for (int i = 0; i < 8; ++i) checksum = (checksum << 8) | digest[static_cast<std::size_t>(i)];
  return checksum;
}

// Accepts decimal digits with one optional leading plus. Empty text, a lone "+", a minus sign,
// blanks and values beyond 64 bits all give nothing; leading zeros are tolerated.
std::optional<std::uint64_t> parse_checksum_text(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it happens. The maximum is 18446744073709551615: with value
    // 1844674407370955161, digit 5 gives a bound equal to value and passes, while digit 6 lowers
    // the bound by one and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Looks in sqlite_master rather than at the table itself, so an absent history yields false,
// whereas read_schema_history would return an error. Creates nothing.
Result<bool, sqlite::Error> has_schema_history(sqlite::Connection& connection) {
  auto query = connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!query) return make_err(std::move(query).error());
  (void)query->bind_text(1, kSchemaHistoryTable);
  return query->step();
}

// Returns rows sorted by version, without repeats and within range; verify_history and apply_next
// depend on that order. The checks do not trust the table's declaration, because CREATE TABLE IF
// NOT EXISTS leaves an existing table of that name as it was.
Result<std::vector<HistoryRow>, MigrationError> read_schema_history(
    sqlite::Connection& connection) {
  auto query = connection.prepare("SELECT version, name, checksum FROM " +
                                  std::string(kSchemaHistoryTable) + " ORDER BY version");
  if (!query) return make_err(sql_error("cannot read the schema history", query.error()));
  auto bad = [](const std::string& why) {
    return make_err(error(MigrationError::Kind::History, "unreadable schema history: " + why));
  };
  std::vector<HistoryRow> rows;
  for (;;) {
    auto row = query->step();
    if (!row) return make_err(sql_error("cannot read the schema history", row.error()));
    if (!*row) break;
    if (query->column_type(0) != sqlite::ColumnType::Integer) return bad("version is not a number");
    const std::int64_t version = query->column_int64(0);
    // The range is checked on the signed 64-bit value, before the casts below could wrap a
    // negative or oversized number into a valid-looking version.
    if (version < 1 || static_cast<std::uint64_t>(version) > kMaxVersion) {
      return bad("version " + std::to_string(version) + " out of range");
    }
    // Comparing with the previous row is enough, as equal versions are adjacent in sorted output.
    if (!rows.empty() && rows.back().version == static_cast<std::uint32_t>(version)) {
      return bad("version " + std::to_string(version) + " repeats");
    }
    if (query->column_type(1) == sqlite::ColumnType::Null) return bad("name is null");
    if (query->column_type(2) == sqlite::ColumnType::Null) return bad("checksum is null");
    const std::string checksum_text = query->column_text(2);
    const auto checksum = parse_checksum_text(checksum_text);
    if (!checksum) return bad("checksum \"" + checksum_text + "\" is not a 64-bit number");
    rows.push_back(HistoryRow{static_cast<std::uint32_t>(version), query->column_text(1), *checksum});
  }
  return rows;
}

// Returns the labels applied by this call, in order, and an empty list when the database was up to
// date. If V3 fails after V1 and V2 were committed, those two stay applied although only the error
// is returned, and a later call resumes at V3.
Result<std::vector<std::string>, MigrationError> apply_migrations(
    sqlite::Connection& connection, std::span<const Migration> migrations) {
  if (auto ordered = check_chain_order(migrations); !ordered) {
    return make_err(std::move(ordered).error());
  }
  std::vector<std::string> applied;
  // One migration per round; each round re-reads the history inside its own
  // write transaction, so two runners on one file never apply a step twice.
  for (;;) {
    auto step = apply_next(connection, migrations);
    if (!step) return make_err(std::move(step).error());
    if (!*step) return applied;
    applied.push_back(std::move(**step));
  }
}

// Marks migrations as applied without running their SQL, for a database whose schema already
// contains them. It insists on an empty history and begins no transaction itself, so the rows are
// written as a unit only if the caller has one open.
Status<MigrationError> record_existing_migrations(sqlite::Connection& connection,
                                                  std::span<const Migration> applied) {
  if (auto ordered = check_chain_order(applied); !ordered) return make_err(std::move(ordered).error());
  if (auto created = connection.exec(create_history_sql()); !created) {
    return make_err(sql_error("cannot create the schema history", created.error()));
  }
  auto rows = read_schema_history(connection);
  if (!rows) return make_err(std::move(rows).error());
  if (!rows->empty()) {
    return make_err(error(MigrationError::Kind::History,
                          "the schema history already records V" + std::to_string(rows->front().version)));
  }
  for (const Migration& migration : applied) {
    if (auto recorded = insert_history_row(connection, migration); !recorded) {
      return make_err(std::move(recorded).error());
    }
  }
  return Unit{};
}

// Turns each run of blanks into one space and drops blanks at both ends, so "  CREATE\n\tTABLE t "
// becomes "CREATE TABLE t". Two schema texts that differ only in layout then compare equal; letter
// case is kept.
std::string normalize_sql_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char c : text) {
    if (is_blank(c)) {
      // A blank is only remembered here and written once another character follows. Leading blanks
      // are dropped because out is still empty, trailing ones because nothing follows them.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

namespace {

// Sorted by name so that the snapshot does not depend on creation order. The migration history
// table is not filtered out and appears like any other table.
Result<std::vector<std::string>, sqlite::Error> table_names(sqlite::Connection& connection) {
  auto query = connection.prepare(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  if (!query) return make_err(std::move(query).error());
  (void)query->bind_text(1, "table");
  std::vector<std::string> names;
  for (;;) {
    auto row = query->step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) return names;
    names.push_back(query->column_text(0));
  }
}

// Fills one table's columns and text, and appends its indexes to the list shared by all tables.
// Index SQL is left empty here and filled in later by read_schema_snapshot.
Status<sqlite::Error> read_table(sqlite::Connection& connection, const std::string& name,
                                 TableShape& table, std::vector<IndexShape>& indexes) {
  table.name = name;
  // table_xinfo also lists generated and hidden columns, which table_info leaves out. The pk value
  // is kept as a number because it is the column's 1-based position in the primary key, or 0
  // outside it; for PRIMARY KEY (b, a), b has 1 and a has 2.
  auto columns = connection.prepare(
      "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1)");
  if (!columns) return make_err(std::move(columns).error());
  (void)columns->bind_text(1, name);
  for (;;) {
    auto row = columns->step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) break;
    table.columns.push_back(ColumnShape{columns->column_text(0), columns->column_text(1),
                                        columns->column_int64(2) != 0,
                                        columns->column_optional_text(3), columns->column_int64(4),
                                        columns->column_int64(5)});
  }
  auto index_list =
      connection.prepare("SELECT name, \"unique\", partial FROM pragma_index_list(?1)");
  if (!index_list) return make_err(std::move(index_list).error());
  (void)index_list->bind_text(1, name);
  for (;;) {
    auto row = index_list->step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) break;
    std::string index_name = index_list->column_text(0);
    // SQLite makes these indexes itself for UNIQUE and PRIMARY KEY constraints. The constraints
    // are already part of the table's own SQL text.
    if (index_name.starts_with("sqlite_autoindex_")) continue;
    indexes.push_back(IndexShape{std::move(index_name), index_list->column_int64(1) != 0,
                                 index_list->column_int64(2) != 0, std::nullopt});
  }
  auto sql = connection.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!sql) return make_err(std::move(sql).error());
  (void)sql->bind_text(1, name);
  auto row = sql->step();
  if (!row) return make_err(std::move(row).error());
  if (*row) table.sql = normalize_sql_text(sql->column_text(0));
  return Unit{};
}

// Loads all index texts in one query, keyed by name; index names are unique within a schema, so no
// entry overwrites another. A null SQL text stays empty rather than becoming an empty string.
Result<std::map<std::string, std::optional<std::string>>, sqlite::Error> index_texts(
    sqlite::Connection& connection) {
  auto query = connection.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'");
  if (!query) return make_err(std::move(query).error());
  std::map<std::string, std::optional<std::string>> texts;
  for (;;) {
    auto row = query->step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) return texts;
    auto text = query->column_optional_text(1);
    texts[query->column_text(0)] = text ? std::optional(normalize_sql_text(*text)) : std::nullopt;
  }
}

Result<std::vector<TriggerShape>, sqlite::Error> triggers(sqlite::Connection& connection) {
  auto query = connection.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  if (!query) return make_err(std::move(query).error());
  std::vector<TriggerShape> out;
  for (;;) {
    auto row = query->step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) return out;
    out.push_back(TriggerShape{query->column_text(0), normalize_sql_text(query->column_text(1))});
  }
}

}  // namespace

// Collects tables first, since reading them also gathers the indexes, then sorts those and joins
// in their SQL text, and reads triggers last. Any failed query abandons the whole snapshot, so a
// partial one is never returned.
Result<SchemaSnapshot, sqlite::Error> read_schema_snapshot(sqlite::Connection& connection) {
  SchemaSnapshot snapshot;
  auto names = table_names(connection);
  if (!names) return make_err(std::move(names).error());
  for (const std::string& name : *names) {
    TableShape table;
    if (auto read = read_table(connection, name, table, snapshot.indexes); !read) {
      return make_err(std::move(read).error());
    }
    snapshot.tables.push_back(std::move(table));
  }
  std::sort(snapshot.indexes.begin(), snapshot.indexes.end(),
            [](const IndexShape& a, const IndexShape& b) {
              return std::tie(a.name, a.unique, a.partial) < std::tie(b.name, b.unique, b.partial);
            });
  auto texts = index_texts(connection);
  if (!texts) return make_err(std::move(texts).error());
  for (IndexShape& index : snapshot.indexes) {
    auto found = texts->find(index.name);
    // An index with no entry in the map keeps its empty SQL text.
    if (found != texts->end()) index.sql = found->second;
  }
  auto found_triggers = triggers(connection);
  if (!found_triggers) return make_err(std::move(found_triggers).error());
  snapshot.triggers = std::move(*found_triggers);
  return snapshot;
}

}  // namespace ombrix::migration
