"""Gateways on several hosts sharing limits, trips, key outcomes and learning
through a real redis-server (each host a FleetState of its own)."""

import json
import os
import subprocess
import sys

import pytest

from redis_server import RedisServer, free_port, redis_server_fixture
from fleet_hosts import KEYS, SECRET, fail_with, fleet_gateway, host_options, try_once, wait_for


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    yield from redis_server_fixture(tmp_path_factory)


@pytest.fixture(scope="module")
def guarded_server(tmp_path_factory):
    yield from redis_server_fixture(tmp_path_factory, password="right-password-123")


@pytest.fixture
def hosts(server):
    """Makes hosts in a namespace of this test's own; closes them after."""
    made, own = [], os.urandom(6).hex()

    def make(namespace=None, **options):
        gateway = fleet_gateway(server.url, namespace or own, **options)
        made.append(gateway)
        return gateway

    yield make
    for gateway in made:
        gateway.close()
    assert_nothing_secret_and_everything_expires(server)


def assert_nothing_secret_and_everything_expires(server):
    redis = server.client()
    for name in redis.scan_iter("*"):
        assert redis.pttl(name) > 0, name
        kind = redis.type(name)
        if kind == b"string":
            values = [redis.get(name)]
        elif kind == b"hash":
            values = [b"%s=%s" % pair for pair in redis.hgetall(name).items()]
        else:
            values = redis.zrange(name, 0, -1)
        for text in [name, *values]:
            for secret in [SECRET, *KEYS]:
                assert secret.encode() not in text
                assert secret[-8:].encode() not in text


def status_of(gateway, k):
    return gateway.snapshot()["providers"]["acme"]["keys"][k]["status"]


# ---- start-up ---------------------------------------------------------------
@pytest.mark.parametrize("url, error, message", [
    ("http://user:hunter22@127.0.0.1/0", ValueError, "malformed Redis URL"),
    ("redis://:wrong-password@127.0.0.1:{guarded}/0", PermissionError, "refused the credentials"),
    ("redis://:hunter22@127.0.0.1:{free}/0", ConnectionError, "cannot reach Redis"),
])
def test_start_up_fails_at_once_with_a_clear_message(guarded_server, url, error, message):
    from velmorquist_proxy import FleetState
    url = url.format(guarded=guarded_server.port, free=free_port())
    with pytest.raises(error, match=message) as caught:
        FleetState(url, namespace="x", secret=SECRET)
    text = str(caught.value) + repr(caught.value)
    assert "hunter22" not in text and "wrong-password" not in text and SECRET not in text


@pytest.mark.parametrize("expected_hosts, admitted", [(None, 0), (4, 3)])
def test_a_host_started_degraded_admits_the_expected_share_or_nothing(expected_hosts, admitted):
    # Until Redis first answers, a host cannot know it is alone.
    from velmorquist_proxy import RateLimitConfig
    events = []
    gateway = fleet_gateway(f"redis://127.0.0.1:{free_port()}/0", events=events,
                            rate=RateLimitConfig(12, 3600.0), degraded_start=True,
                            expected_hosts=expected_hosts)
    try:
        assert gateway.snapshot()["fleet"]["degraded"] is True
        assert sum(try_once(gateway) for _ in range(12)) == admitted
        fleet = lambda: [(e.kind, e.detail["hosts"])  # noqa: E731
                         for e in events if e.kind.startswith("fleet_")]
        wait_for(fleet)
        assert fleet() == [("fleet_degraded", expected_hosts or 0)]
    finally:
        gateway.close()


def test_an_attempt_never_entered_gives_its_share_back():
    from velmorquist_proxy import RateLimitConfig
    gateway = fleet_gateway(f"redis://127.0.0.1:{free_port()}/0",
                            rate=RateLimitConfig(12, 3600.0), degraded_start=True, expected_hosts=4)
    try:
        steps = gateway.attempts()
        next(steps)
        steps.close()
        assert sum(try_once(gateway) for _ in range(12)) == 3
    finally:
        gateway.close()


@pytest.mark.parametrize("secret, max_calls, message", [
    ("another-fleet-secret-0123", 10, "another secret"),
    (SECRET, 1000, "other limits .* 'acme'"),
])
def test_hosts_that_disagree_with_the_fleet_are_refused_at_start(hosts, secret, max_calls,
                                                                  message):
    from velmorquist_proxy import RateLimitConfig
    hosts(rate=RateLimitConfig(10, 1.0))
    with pytest.raises(ValueError, match=message):
        hosts(rate=RateLimitConfig(max_calls, 1.0), secret=secret)


# ---- limits -----------------------------------------------------------------
@pytest.mark.parametrize("per_host", [1, 2], ids=["host=None", "2 processes per region"])
def test_three_hosts_admit_no_more_than_the_fleet_bucket(server, tmp_path, per_host):
    """3 hosts x 2 threads (a process each, or 2 processes sharing a host
    region) against 30 calls a second with a burst of 10."""
    rate, burst, seconds = 30, 10, 2.5
    namespace = f"bound{per_host}"
    args = [server.url, namespace, str(rate), "1.0", str(burst), str(seconds), str(2 // per_host)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = os.path.join(os.path.dirname(__file__), "fleet_hosts.py")
    regions = [[] if per_host == 1 else [str(tmp_path / f"host{h}")] for h in range(3)]
    hosts = [subprocess.Popen([sys.executable, script, *args, *region],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
             for region in regions for _ in range(per_host)]
    try:
        for host in hosts:
            assert host.stdout.readline().strip() == "ready"
        for host in hosts:
            host.stdin.write("go\n")
            host.stdin.flush()
        results = [json.loads(host.stdout.readline()) for host in hosts]
    finally:
        for host in hosts:
            host.kill()
            host.wait()
            host.stdin.close()
            host.stdout.close()
    start = min(result["start"] for result in results)
    successes = sorted(t for result in results for t in result["successes"])
    end = successes[-1]
    # Nothing was leased before the first host started: the whole run is one
    # window with no lease outstanding at its start.
    assert len(successes) <= burst + rate * (end - start)
    # Any shorter window: at most one bucket's worth of leases outstanding.
    for i, first in enumerate(successes):
        in_window = sum(1 for t in successes[i:] if t <= first + 1.0)
        assert in_window <= burst + rate * 1.0 + burst
    # And the fleet does use its limit (loosely: shared machines are slow).
    assert len(successes) >= rate * seconds / 3
    if per_host > 1:   # one syncer per host region
        assert [sum(r["syncer"] for r in results[h * per_host:(h + 1) * per_host])
                for h in range(3)] == [1, 1, 1]
    print(f"{len(hosts)} processes on 3 hosts admitted {len(successes)} in "
          f"{end - start:.2f} s; bound {burst + rate * (end - start):.0f}")


# ---- trips and keys ---------------------------------------------------------
def test_a_trip_reaches_the_other_hosts(hosts):
    seen = []
    tripping, others = hosts(), [hosts(events=seen), hosts()]
    assert not try_once(tripping, fail_with(503))
    assert tripping.snapshot()["providers"]["acme"]["breaker"] == "open"
    seconds = wait_for(lambda: all(o.snapshot()["providers"]["acme"]["breaker"] == "open"
                                   for o in others))
    print(f"trip reached 2 other hosts in {seconds * 1000:.1f} ms")   # make bench times it
    # The syncer tells after it applied the trip: on a busy machine a
    # snapshot can come between the two.
    wait_for(lambda: ("breaker", {"state": "open", "source": "fleet"}) in [
        (e.kind, e.detail) for e in seen])
    assert not try_once(others[0])   # refused without calling


@pytest.mark.parametrize("status, retry_after, expected", [
    (429, "30", ("rate_limited", "cooling_down")),
    (401, None, ("disabled",)),
    (402, None, ("exhausted",)),
])
def test_a_key_outcome_reaches_the_other_hosts(hosts, status, retry_after, expected):
    origin, other = hosts(), hosts()
    try_once(origin, fail_with(status, retry_after, key=KEYS[0]))
    assert status_of(origin, 0) in expected
    wait_for(lambda: status_of(other, 0) in expected)
    assert status_of(other, 1) == "active"


def test_a_disablement_outlives_a_flushall(hosts, server):
    # A missing entry is no enablement: the fleet hears the disablement again.
    origin, other = hosts(), hosts()
    try_once(origin, fail_with(401, key=KEYS[0]))
    wait_for(lambda: status_of(other, 0) == "disabled")
    redis = server.client()
    redis.flushall()
    wait_for(lambda: any(b":dis:" in name for name in redis.scan_iter("*")))
    assert [status_of(origin, 0), status_of(other, 0)] == ["disabled", "disabled"]


def test_enabling_a_key_again_reaches_the_other_hosts(hosts):
    origin, other = hosts(), hosts()
    try_once(origin, fail_with(401, key=KEYS[0]))
    wait_for(lambda: status_of(other, 0) == "disabled")
    origin.enable_key("acme", 0)
    wait_for(lambda: status_of(other, 0) == "active")


@pytest.mark.parametrize("regions", [False, True])
def test_the_router_learns_from_other_hosts_outcomes_and_latencies(hosts, tmp_path, regions):
    learner, worker = (hosts(**(host_options(str(tmp_path / name)) if regions else {}))
                       for name in ("learner", "worker"))
    before = learner.snapshot()["providers"]["acme"]
    for _ in range(10):
        try_once(worker)   # answers at once, where the profile says 500 ms
    wait_for(lambda: learner.snapshot()["providers"]["acme"]["posterior"]["alpha"]
             > before["posterior"]["alpha"] + 5)
    wait_for(lambda: learner.snapshot()["providers"]["acme"]["latency_ms"]
             < before["latency_ms"] / 2)


def test_namespaces_do_not_touch_each_other(hosts, server):
    mine, theirs = hosts(namespace="ours"), hosts(namespace="theirs")
    witness = hosts(namespace="ours")
    try_once(mine, fail_with(503))
    wait_for(lambda: witness.snapshot()["providers"]["acme"]["breaker"] == "open")
    assert theirs.snapshot()["providers"]["acme"]["breaker"] == "closed"
    assert try_once(theirs)
    names = {name.decode() for name in server.client().scan_iter("*")}
    assert {name.split(":")[0] for name in names} >= {"ours", "theirs"}
    assert not any(name.startswith("theirs:trip") for name in names)


def test_operator_controls_reach_the_other_hosts(hosts):
    origin, other = hosts(), hosts()
    origin.disable_key("acme", 0)
    wait_for(lambda: status_of(other, 0) == "disabled")
    other.enable_key("acme", KEYS[0])
    wait_for(lambda: status_of(origin, 0) == "active")
    assert not try_once(origin, fail_with(503))
    wait_for(lambda: other.snapshot()["providers"]["acme"]["breaker"] == "open")
    other.reset_breaker("acme")
    wait_for(lambda: origin.snapshot()["providers"]["acme"]["breaker"] == "closed")
    assert try_once(origin)
