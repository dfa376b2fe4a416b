/*
 * Turns record models into SQL text and the arguments that go with it, for inserts, updates and
 * lists. The checks come first: the builders read values by field position and test neither the
 * model nor the count themselves. Insert text is taken ready from the model, while update text is
 * put together for the fields chosen.
 */
#include "framework/orm/record.hpp"

namespace framework::orm {

Table table_of(const Registry& records, Alias& alias, std::string_view table) {
  return Table{.model = records.find_model(table), .alias = &alias};
}

namespace detail {

Status check_table(const Table& t) {
  if (t.model == nullptr) return Status::failure("unknown record table");
  // An alias is named once it is open: before, it has no name to give.
  if (t.alias == nullptr || t.alias->pool == nullptr) {
    return Status::failure("DataBase alias not opened");
  }
  return {};
}

Status check_fields(const Table& t, std::size_t n) {
  Status status = check_table(t);
  // A failed table check returns before the model, possibly null, is read.
  if (status.failed() || n == t.model->fields.size()) return status;
  return Status::failure("record " + t.model->name + " does not match its registration");
}

std::string_view build_insert(const ModelInfo& m, std::span<Arg> values, std::span<Arg>& sent) {
  // Each zero time reads the clock on its own, in declared order.
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    if ((m.fields[i].flags & (kAutoNow | kAutoNowAdd)) && values[i].time.is_zero()) {
      values[i] = Arg(timex::now());
    }
  }
  if (values[m.pk].integer != 0) {
    sent = values;
    return m.insert_with_pk;
  }
  // Close the gap of the primary key, keeping the declared order.
  for (std::size_t i = m.pk; i + 1 < values.size(); ++i) values[i] = values[i + 1];
  // With the key first, [0, a, b] has become [a, b, b], and the first two are sent. sent is a view
  // into values, so it holds only as long as they do.
  sent = values.first(values.size() - 1);
  return m.insert_without_pk;
}

Status build_update(const ModelInfo& m, const std::vector<std::string>& names,
                    std::span<const Arg> values, std::string& sql, std::vector<Arg>& args) {
  std::vector<const FieldInfo*> set;
  set.reserve(m.fields.size());
  args.clear();
  auto add = [&](const FieldInfo& f) {
    set.push_back(&f);
    // The position comes from the address, so f must be an element of m.fields, not a copy.
    const auto i = static_cast<std::size_t>(&f - m.fields.data());
    args.push_back((f.flags & kAutoNow) ? Arg(timex::now()) : values[i]);
  };
  auto consider = [&](const FieldInfo& f) {
    // The key and the time of creation are never changed.
    if ((f.flags & kPrimaryAuto) || (f.flags & kAutoNowAdd)) return;
    add(f);
  };
  if (names.empty()) {
    for (const FieldInfo& f : m.fields) consider(f);
  } else {
    for (const std::string& name : names) {
      const FieldInfo* f = find_field(m, name);
      if (f == nullptr) return Status::failure("unknown field or column " + name + " of " + m.name);
      consider(*f);
    }
  }
  // Update times the caller did not name are set too. With only "a" named and one such field, the
  // arguments are a, the present time and the key.
  for (const FieldInfo& f : m.fields) {
    if (!(f.flags & kAutoNow)) continue;
    bool named = false;
    for (const FieldInfo* s : set) named = named || s == &f;
    if (!named) add(f);
  }
  args.push_back(values[m.pk]);
  sql.clear();
  append_update_statement(sql, m, set);
  return {};
}

}  // namespace detail

ListQuery list_query(const Table& t, std::string_view filter, std::string_view order) {
  ListQuery q;
  q.table = t;
  if (t.model == nullptr) return q;
  const FieldInfo* f = find_field(*t.model, filter);
  const FieldInfo* o = find_field(*t.model, order);
  if (f == nullptr || o == nullptr) {
    // A null model marks the query as unusable; check_table turns it into a failure.
    q.table.model = nullptr;
    return q;
  }
  q.sql = list_statement(*t.model, *f, *o);
  return q;
}

}  // namespace framework::orm
