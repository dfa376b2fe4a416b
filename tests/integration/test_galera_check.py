"""The rules of scripts/cluster/galera-check, HAProxy's check of a Galera node, without a server:
what a node's status and its peers' give (200, 404, 503), and how long a node that was taken in
keeps a view its peers do not have: briefly when they have left it out, longer while they count it
among their members."""

import importlib.machinery
import types

import pytest

import harness as h


def load():
    """The responder's script as a module (it has no .py name to import it by)."""
    path = str(h.SRC / "scripts" / "cluster" / "galera-check")
    module = types.ModuleType("galera_check")
    module.__file__ = path
    importlib.machinery.SourceFileLoader("galera_check", path).exec_module(module)
    return module


gc = load()
NON_PRIMARY_ID = "18446744073709551615"


ME, A, B = "127.0.0.1:3306", "127.0.0.1:3307", "127.0.0.1:3308"


def node(state="4", status="Primary", conf="5", size="3", uuid="c0ffee", members=(ME, A, B),
         address=ME):
    return {"WSREP_LOCAL_STATE": state, "WSREP_CLUSTER_STATUS": status,
            "WSREP_CLUSTER_CONF_ID": conf, "WSREP_CLUSTER_SIZE": size,
            "WSREP_CLUSTER_STATE_UUID": uuid, "WSREP_INCOMING_ADDRESSES": ",".join(members),
            "WSREP_NODE_INCOMING_ADDRESS": address}


EVICTED = node(conf="6", size="2", members=(A, B))  # the others, once they evicted the node
ALONE = node(status="non-Primary", conf=NON_PRIMARY_ID, size="1", members=(A,))
# The others after a third node (B) left: the node is still one of them.
B_LEFT = node(conf="6", size="2", members=(ME, A))


@pytest.mark.parametrize("own, peers, want", [
    # The node alone decides when no peer says otherwise.
    (node(), [], 200),
    (node(), [("a", None), ("b", None)], 200),
    (node(), [("a", ALONE), ("b", None)], 200),
    (node(state="2"), [], 404),
    (node(state="3"), [("a", node())], 404),
    (node(state="1"), [], 503),
    (node(status="non-Primary"), [("a", node())], 503),
    (None, [("a", node())], 503),
    # One peer of the same primary component is enough.
    (node(), [("a", node()), ("b", EVICTED)], 200),
    (node(), [("a", EVICTED), ("b", node())], 200),
    # A frozen node resumed, or one cut off while the others evicted it: Synced and primary in
    # its own view, which the others no longer have.
    (node(), [("a", EVICTED), ("b", EVICTED)], gc.STALE),
    (node(), [("a", EVICTED), ("b", None)], gc.STALE),
    (node(), [("a", EVICTED), ("b", ALONE)], gc.STALE),
    # Another cluster's history.
    (node(), [("a", node(uuid="beef"))], gc.STALE),
    # A view change on its way: the peers installed the view of another node's leave (or the
    # node did first), and every peer in the primary component counts the node in.
    (node(), [("a", B_LEFT), ("b", None)], gc.CHANGING),
    (node(conf="6", size="2", members=(ME, A)), [("a", node()), ("b", None)], gc.CHANGING),
    (node(), [("a", B_LEFT), ("b", EVICTED)], gc.STALE),
    (node(address="AUTO"), [("a", B_LEFT)], gc.STALE),
    (node(), [("a", node(conf="6", size="2", members=(ME, A), uuid="beef"))], gc.STALE),
])
def test_what_the_node_and_its_peers_give(own, peers, want):
    assert gc.decide(own, "why", peers)[0] == want


def test_a_node_that_was_in_keeps_a_stale_view_for_a_moment_one_that_was_out_stays_out():
    out = gc.Memory()
    assert out.answer(503, "hung", now=0.0)[0] == 503
    assert out.answer(gc.STALE, "stale", now=0.1)[0] == 503
    assert out.answer(200, "synced", now=0.2)[0] == 200

    taken = gc.Memory()
    assert taken.answer(200, "synced", now=10.0)[0] == 200
    # Nodes install a new view one after another: a check between them keeps the node.
    code, text = taken.answer(gc.STALE, "stale view", now=10.1)
    assert code == 200 and "stale view" in text
    # Once the view has differed for the grace, the node goes.
    later = 10.1 + gc.STALE_GRACE
    assert taken.answer(gc.STALE, "stale view", now=later) == (503, "stale view")
    assert taken.answer(gc.STALE, "stale view", now=later + 1)[0] == 503
    # Back with the others' view, it is taken again, and the grace starts anew.
    assert taken.answer(200, "synced", now=later + 2)[0] == 200
    assert taken.answer(gc.STALE, "stale view", now=later + 2.1)[0] == 200


def test_a_view_change_that_counts_the_node_in_keeps_it_longer_than_a_stale_view():
    taken = gc.Memory()
    assert taken.answer(200, "synced", now=0.0)[0] == 200
    # Past the stale view's grace, within the change's.
    assert taken.answer(gc.CHANGING, "changing", now=0.1)[0] == 200
    assert taken.answer(gc.CHANGING, "changing", now=0.1 + gc.STALE_GRACE * 2)[0] == 200
    assert taken.answer(gc.CHANGING, "changing", now=0.1 + gc.CHANGE_GRACE)[0] == 503
    # The peers leave it out of their members while the views differ: it goes at once once the
    # views have differed for the stale grace.
    again = gc.Memory()
    assert again.answer(200, "synced", now=0.0)[0] == 200
    assert again.answer(gc.CHANGING, "changing", now=0.1)[0] == 200
    assert again.answer(gc.STALE, "stale", now=0.1 + gc.STALE_GRACE)[0] == 503
    # A node that was out is not taken in during a change.
    out = gc.Memory()
    assert out.answer(503, "joining", now=0.0)[0] == 503
    assert out.answer(gc.CHANGING, "changing", now=0.1)[0] == 503
