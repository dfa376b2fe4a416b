// The record registry: for each registered record type its table, qualified name and fields with
// their columns, and the statement texts built from them. A value the application owns, filled
// once at start-up and read-only afterwards, so readers take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/timex/time.hpp"

namespace framework::orm {

enum class ColumnKind { Integer, Varchar, LongText, DateTime };

// Field flags.
inline constexpr unsigned kPrimaryAuto = 1;  // primary key, values given by the database
inline constexpr unsigned kIndexed = 2;      // one index named <table>_<column>
inline constexpr unsigned kAutoNowAdd = 4;   // a zero time is replaced by now on insert
inline constexpr unsigned kAutoNow = 8;      // as kAutoNowAdd, and set to now on every update

struct FieldInfo {
  std::string name;
  std::string column;
  ColumnKind kind = ColumnKind::Integer;
  int size = 0;  // varchar length
  unsigned flags = 0;
  std::string index;  // index name when kIndexed
};

struct ModelInfo {
  std::string name;       // the record's name, "Device"
  std::string qualified;  // "<package>.<name>"
  std::string table;
  std::vector<FieldInfo> fields;  // declared order
  std::size_t pk = 0;             // index of the primary-key field

  // Statement texts that depend only on the record.
  std::string select_by_pk;
  std::string insert_with_pk;
  std::string insert_without_pk;
  std::string delete_by_pk;
};

// What registration may say about a field beyond its name and member type (int64_t: integer,
// std::string: varchar(256), Time: datetime).
struct FieldOptions {
  std::string_view field;
  std::optional<ColumnKind> kind = {};
  unsigned flags = 0;
  std::string_view column = {};  // empty: made from the field name
};

// The column name made from a field name: "_" before each capital after the first character once
// a character other than "_" has been seen, then all lower case (T_devName -> t_dev_name).
std::string column_name(std::string_view field);

class Registry {
 public:
  // Registers a record whose fields are given in declared order. A table registered before is
  // left as it is.
  void register_model(std::string_view package, std::string_view name, std::string_view table,
                      std::vector<FieldInfo> fields);

  // Registers record type R (with R::TableName() and R::fields) under package, for example
  // "device-registry/models/Device".
  template <class R>
  void register_model(std::string_view package, std::string_view name,
                      std::initializer_list<FieldOptions> options);

  // Registered records in registration order.
  const std::deque<ModelInfo>& models() const { return models_; }
  // Null when no record of that table is registered.
  const ModelInfo* find_model(std::string_view table) const;

 private:
  std::deque<ModelInfo> models_;  // a deque keeps the records where they are while more come
};

template <class R>
void Registry::register_model(std::string_view package, std::string_view name,
                              std::initializer_list<FieldOptions> options) {
  std::vector<FieldInfo> fields;
  R sample{};
  R::fields(sample, [&](std::string_view field, auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    FieldInfo info;
    info.name = std::string(field);
    if constexpr (std::is_same_v<M, int64_t>) {
      info.kind = ColumnKind::Integer;
    } else if constexpr (std::is_same_v<M, std::string>) {
      info.kind = ColumnKind::Varchar;
      info.size = 256;
    } else {
      static_assert(std::is_same_v<M, timex::Time>, "field of an unsupported type");
      info.kind = ColumnKind::DateTime;
    }
    for (const FieldOptions& o : options) {
      if (o.field != field) continue;
      if (o.kind) info.kind = *o.kind;
      info.flags = o.flags;
      if (!o.column.empty()) info.column = std::string(o.column);
    }
    fields.push_back(std::move(info));
  });
  register_model(package, name, R::TableName(), std::move(fields));
}

// Field lookup by name: the field name exactly, else the field name ignoring the case of
// letters, else a column name exactly. Null when none matches.
const FieldInfo* find_field(const ModelInfo& m, std::string_view name);

// Schema statements.
std::string create_statement(const ModelInfo& m, std::string_view engine);
// One statement per indexed field, in declared order.
std::vector<std::string> index_statements(const ModelInfo& m);
std::string index_statement(const ModelInfo& m, const FieldInfo& f);
std::string add_column_statement(const ModelInfo& m, const FieldInfo& f);

// Operation statements. update_statement takes the columns to set in order.
std::string select_by_pk_statement(const ModelInfo& m);
std::string insert_statement(const ModelInfo& m, bool with_pk);
void append_update_statement(std::string& out, const ModelInfo& m,
                             const std::vector<const FieldInfo*>& set);
std::string delete_statement(const ModelInfo& m);
std::string list_statement(const ModelInfo& m, const FieldInfo& filter, const FieldInfo& order);

}  // namespace framework::orm
