#include "framework/orm/registry.hpp"

#include "framework/ascii.hpp"

namespace framework::orm {
namespace {

void append_quoted(std::string& out, std::string_view name) {
  out.push_back('`');
  out.append(name);
  out.push_back('`');
}

std::string_view type_text(const FieldInfo& f) {
  switch (f.kind) {
    case ColumnKind::Integer:
      return "integer";
    case ColumnKind::Varchar:
      return "varchar(256)";
    case ColumnKind::LongText:
      return "longtext";
    case ColumnKind::DateTime:
      return "datetime";
  }
  return "integer";
}

void append_type(std::string& out, const FieldInfo& f) {
  if (f.kind == ColumnKind::Varchar) {
    out.append("varchar(").append(std::to_string(f.size)).push_back(')');
  } else {
    out.append(type_text(f));
  }
}

// The text after the column name in the create statement.
void append_definition(std::string& out, const FieldInfo& f) {
  if (f.flags & kPrimaryAuto) {
    out.append("integer AUTO_INCREMENT NOT NULL PRIMARY KEY");
    return;
  }
  append_type(out, f);
  switch (f.kind) {
    case ColumnKind::Integer:
      out.append(" NOT NULL DEFAULT 0 ");
      break;
    case ColumnKind::Varchar:
      out.append(" NOT NULL DEFAULT '' ");
      break;
    case ColumnKind::LongText:
    case ColumnKind::DateTime:
      out.append(" NOT NULL");
      break;
  }
}

void append_column_list(std::string& out, const ModelInfo& m, std::string_view prefix,
                        bool with_pk) {
  bool first = true;
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    if (!with_pk && i == m.pk) continue;
    if (!first) out.append(", ");
    first = false;
    out.append(prefix);
    append_quoted(out, m.fields[i].column);
  }
}

}  // namespace

std::string column_name(std::string_view field) {
  std::string out;
  out.reserve(field.size() * 2);
  bool seen_other = false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (i > 0 && c >= 'A' && c <= 'Z' && seen_other) out.push_back('_');
    if (c != '_') seen_other = true;
    out.push_back(to_lower(c));
  }
  return out;
}

void Registry::register_model(std::string_view package, std::string_view name,
                              std::string_view table, std::vector<FieldInfo> fields) {
  if (find_model(table) != nullptr) return;
  ModelInfo m;
  m.name = std::string(name);
  m.qualified = std::string(package) + "." + m.name;
  m.table = std::string(table);
  m.fields = std::move(fields);
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    FieldInfo& f = m.fields[i];
    if (f.column.empty()) f.column = column_name(f.name);
    if (f.flags & kPrimaryAuto) m.pk = i;
    if (f.flags & kIndexed) f.index = m.table + "_" + f.column;
  }
  m.select_by_pk = select_by_pk_statement(m);
  m.insert_with_pk = insert_statement(m, true);
  m.insert_without_pk = insert_statement(m, false);
  m.delete_by_pk = delete_statement(m);
  models_.push_back(std::move(m));
}

const ModelInfo* Registry::find_model(std::string_view table) const {
  for (const ModelInfo& m : models_) {
    if (m.table == table) return &m;
  }
  return nullptr;
}

const FieldInfo* find_field(const ModelInfo& m, std::string_view name) {
  for (const FieldInfo& f : m.fields) {
    if (f.name == name) return &f;
  }
  for (const FieldInfo& f : m.fields) {
    if (iequals(f.name, name)) return &f;
  }
  for (const FieldInfo& f : m.fields) {
    if (f.column == name) return &f;
  }
  return nullptr;
}

std::string create_statement(const ModelInfo& m, std::string_view engine) {
  static constexpr std::string_view kRule = "-- --------------------------------------------------";
  std::string out;
  out.append(kRule).append("\n--  Table Structure for ");
  append_quoted(out, m.qualified);
  out.append("\n").append(kRule).append("\nCREATE TABLE IF NOT EXISTS ");
  append_quoted(out, m.table);
  out.append(" (\n");
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    out.append("    ");
    append_quoted(out, m.fields[i].column);
    out.push_back(' ');
    append_definition(out, m.fields[i]);
    if (i + 1 < m.fields.size()) out.push_back(',');
    out.push_back('\n');
  }
  out.append(") ENGINE=").append(engine).push_back(';');
  return out;
}

std::string index_statement(const ModelInfo& m, const FieldInfo& f) {
  std::string out = "CREATE INDEX ";
  append_quoted(out, f.index);
  out.append(" ON ");
  append_quoted(out, m.table);
  out.append(" (");
  append_quoted(out, f.column);
  out.append(");");
  return out;
}

std::vector<std::string> index_statements(const ModelInfo& m) {
  std::vector<std::string> out;
  for (const FieldInfo& f : m.fields) {
    if (f.flags & kIndexed) out.push_back(index_statement(m, f));
  }
  return out;
}

std::string add_column_statement(const ModelInfo& m, const FieldInfo& f) {
  std::string out = "ALTER TABLE ";
  append_quoted(out, m.table);
  out.append(" ADD COLUMN ");
  append_quoted(out, f.column);
  out.push_back(' ');
  append_type(out, f);
  out.append(" NOT NULL ");
  // The added primary-key column is a plain integer: it cannot become the key of a table that
  // already has rows.
  switch (f.kind) {
    case ColumnKind::Integer:
      out.append(" DEFAULT 0 ");
      break;
    case ColumnKind::Varchar:
      out.append(" DEFAULT '' ");
      break;
    case ColumnKind::LongText:
    case ColumnKind::DateTime:
      break;
  }
  return out;
}

std::string select_by_pk_statement(const ModelInfo& m) {
  std::string out = "SELECT ";
  append_column_list(out, m, "", true);
  out.append(" FROM ");
  append_quoted(out, m.table);
  out.append(" WHERE ");
  append_quoted(out, m.fields[m.pk].column);
  out.append(" = ? ");
  return out;
}

std::string insert_statement(const ModelInfo& m, bool with_pk) {
  std::string out = "INSERT INTO ";
  append_quoted(out, m.table);
  out.append(" (");
  append_column_list(out, m, "", with_pk);
  out.append(") VALUES (");
  const std::size_t marks = m.fields.size() - (with_pk ? 0 : 1);
  for (std::size_t i = 0; i < marks; ++i) out.append(i == 0 ? "?" : ", ?");
  out.push_back(')');
  return out;
}

void append_update_statement(std::string& out, const ModelInfo& m,
                             const std::vector<const FieldInfo*>& set) {
  out.append("UPDATE ");
  append_quoted(out, m.table);
  out.append(" SET ");
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i > 0) out.append(", ");
    append_quoted(out, set[i]->column);
    out.append(" = ?");
  }
  out.append(" WHERE ");
  append_quoted(out, m.fields[m.pk].column);
  out.append(" = ?");
}

std::string delete_statement(const ModelInfo& m) {
  std::string out = "DELETE FROM ";
  append_quoted(out, m.table);
  out.append(" WHERE ");
  append_quoted(out, m.fields[m.pk].column);
  out.append(" = ?");
  return out;
}

std::string list_statement(const ModelInfo& m, const FieldInfo& filter, const FieldInfo& order) {
  std::string out = "SELECT ";
  append_column_list(out, m, "T0.", true);
  out.append(" FROM ");
  append_quoted(out, m.table);
  out.append(" T0 WHERE T0.");
  append_quoted(out, filter.column);
  out.append(" = ? ORDER BY T0.");
  append_quoted(out, order.column);
  out.append(" ASC ");
  return out;
}

}  // namespace framework::orm
