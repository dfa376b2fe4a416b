"""MysqlServer_ConnMaxLifetime: the connections the service holds at the database server are
replaced once older than the lifetime while requests go on, and not one of them fails; without
the setting the same connections stay."""

import time

import pytest

import harness as h

TOKEN, TENANT, UUID = "tok-lifetime", 43, "uuid-lifetime"
OK = (200, "ok!")


def connections(db):
    """The ids of the connections at the server on the test's own database and user, the query's
    own aside."""
    rows = db.sql("SELECT id FROM information_schema.processlist "
                  f"WHERE db = '{db.database}' AND user = '{db.user}' AND id <> CONNECTION_ID()")
    return {r[0] for r in rows}


def load(port, records, workers):
    """workers keep-alive connections, each alternating adds and lists; every answer recorded as
    (status, code and message)."""

    def work(i, stop):
        c = h.Client(port, TOKEN, timeout=60)
        n = 0
        while not stop.is_set():
            n += 1
            for method, path, fields in (("POST", "/Device/Add", [("T_sn", f"l{i}-{n}")]),
                                         ("GET", "/Device/List", None)):
                status, _, body = c.request(method, path, fields)
                env = h.envelope(body) if status == 200 else None
                records.append((status, None if env is None else env[:2]))

    return h.Workers(workers, work)


def replaced(db, before):
    now = connections(db)
    return bool(now) and not now & before


@pytest.mark.parametrize("lifetime", [1, 0])
def test_connections_older_than_the_lifetime_are_replaced_and_no_request_fails(lifetime):
    extra = f"MysqlServer_ConnMaxLifetime = {lifetime}\n" if lifetime else ""
    with h.service_stack({TOKEN: (TENANT, UUID)}, "lifetime", extra_conf=extra) as s:
        records = []
        workers = load(s.port, records, 4)
        try:
            h.wait_until(lambda: len(records) >= 20 and connections(s.db), "requests answered")
            first = connections(s.db)
            if lifetime:
                # Every connection seen goes, new ones serve; and those are replaced in turn.
                h.wait_until(lambda: replaced(s.db, first), "the first connections replaced")
                second = connections(s.db)
                h.wait_until(lambda: replaced(s.db, second), "their successors replaced")
            else:
                # Past the lifetime of the other case, with requests all along.
                until, count = time.time() + 3, len(records)
                h.wait_until(lambda: time.time() > until and len(records) > count + 20,
                             "requests for a while")
                assert first <= connections(s.db)
        finally:
            workers.stop()
        assert records and all(r == (200, OK) for r in records), \
            [r for r in records if r != (200, OK)][:5]
