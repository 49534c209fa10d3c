"""The URL source of "mkpatch receive" against a real nginx on loopback: one pass into the sink, a
cut connection resumed from the byte reached with a Range and If-Range, a file replaced on the server
never spliced, the size cap, stalls, HTTP errors, TLS and redirects. The sink is the test driver's:
it writes what it takes to a file and can be given a cap, an end and a byte it refuses."""

import json
import os
import subprocess

import pytest

from appliance.unit import build_dir
from nginx_server import FaultProxy, NginxServer, make_ca, make_server_cert

SIZE = 1 << 20
DEADLINE = 120  # seconds for one fetch; only catches a hang
QUICK = ["--attempts", "3", "--stall-timeout", "1", "--connect-timeout", "2"]


def probe():
    path = os.path.join(build_dir(), "bin", "testbed", "receive_probe")
    if not os.path.exists(path):
        pytest.skip("no %s: run scripts/build" % path)
    return path


def fetch(url, out, *options):
    # No proxy of the machine's between the test and its loopback server.
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    return subprocess.run([probe(), url, str(out), *options], capture_output=True, text=True, timeout=DEADLINE,
                          env=env)


@pytest.fixture
def server(tmp_path):
    with NginxServer(str(tmp_path / "nginx")) as s:
        s.put("patch.tar", os.urandom(SIZE))
        yield s


def served(server, name="patch.tar"):
    with open(os.path.join(server.www, name), "rb") as f:
        return f.read()


@pytest.mark.parametrize("cut_at", [SIZE // 100, SIZE // 2, SIZE * 99 // 100])
def test_a_cut_connection_resumes_from_the_byte_reached(server, tmp_path, cut_at):
    with FaultProxy(server.port, [{"after": cut_at, "fault": "cut"}]) as proxy:
        r = fetch(proxy.url("patch.tar"), tmp_path / "out", *QUICK)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out").read_bytes() == served(server)
    assert "restart" not in r.stderr
    first, second = server.requests()
    assert (first["status"], first["range"]) == (200, "")
    assert (second["status"], second["range"]) == (206, "bytes=%d-" % cut_at)
    assert second["if_range"].startswith('"') and second["sent"] == SIZE - cut_at


def replace_file(server):
    # Another size and time: nginx's ETag changes, as a producer's new upload changes it.
    server.put("patch.tar", os.urandom(SIZE + 4096), mtime=1_000_000)


@pytest.mark.parametrize("step", [
    pytest.param({}, id="the server sees If-Range and sends the new file whole"),
    pytest.param({"strip_if_range": True}, id="a server that ignores If-Range sends a range of the new file"),
])
def test_a_file_replaced_between_two_ranges_is_fetched_again_whole(server, tmp_path, step):
    plan = [{"after": SIZE // 2, "fault": "cut", "before_fault": lambda: replace_file(server)},
            dict(step)]
    with FaultProxy(server.port, plan) as proxy:
        r = fetch(proxy.url("patch.tar"), tmp_path / "out", *QUICK)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out").read_bytes() == served(server)
    assert "restart at byte %d" % (SIZE // 2) in r.stderr


@pytest.mark.parametrize("path, plan", [
    pytest.param("patch.tar", [{"after": SIZE // 2, "fault": "cut", "strip_validators": True}],
                 id="no ETag or Last-Modified"),
    pytest.param("noranges/patch.tar", [{"after": SIZE // 2, "fault": "cut"}], id="no byte ranges"),
])
def test_a_server_that_cannot_resume_is_read_again_from_the_start(server, tmp_path, path, plan):
    with FaultProxy(server.port, plan) as proxy:
        r = fetch(proxy.url(path), tmp_path / "out", *QUICK)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out").read_bytes() == served(server)
    assert "restart at byte %d" % (SIZE // 2) in r.stderr


def test_a_stalled_server_is_dropped_after_the_stall_timeout_and_resumed(server, tmp_path):
    with FaultProxy(server.port, [{"after": SIZE // 2, "fault": "stall"}]) as proxy:
        r = fetch(proxy.url("patch.tar"), tmp_path / "out", *QUICK)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out").read_bytes() == served(server)
    assert server.requests()[-1]["range"] == "bytes=%d-" % (SIZE // 2)


def test_a_server_that_stalls_every_time_fails_after_the_attempts(server, tmp_path):
    plan = [{"after": SIZE // 4, "fault": "stall"}] * 2
    with FaultProxy(server.port, plan) as proxy:
        r = fetch(proxy.url("patch.tar"), tmp_path / "out", "--attempts", "2", "--stall-timeout", "1")
    assert r.returncode == 1
    assert "too slow" in r.stderr and "gave up after 2 connections" in r.stderr


@pytest.mark.parametrize("path, options, message, requests", [
    ("missing.tar", [], "the server answered 404 Not Found", 1),
    ("error500", ["--attempts", "2"], "the server answered 500 Internal Server Error (gave up after 2", 2),
    ("away/patch.tar", [], "redirected to http://localhost:", 1),
    ("patch.tar", ["--most", str(SIZE - 1)], "the server sent more than the patch holds", 1),
    ("patch.tar", ["--refuse-at", "70000"], "refused at byte 70000", 1),
    ("patch.tar", ["--end", str(SIZE + 512)], "the file ended at byte %d, before the patch did" % SIZE, 1),
    ("patch.tar", ["--end", str(SIZE - 512)], "data after the end of the patch", 1),
])
def test_what_fails_and_what_is_tried_again(server, tmp_path, path, options, message, requests):
    r = fetch(server.url(path), tmp_path / "out", *options)
    assert r.returncode == 1
    assert message in r.stderr
    assert len(server.requests()) == requests


def test_padding_after_the_end_is_taken(server, tmp_path):
    payload = os.urandom(SIZE - 10240)
    server.put("patch.tar", payload + bytes(10240))
    r = fetch(server.url("patch.tar"), tmp_path / "out", "--end", str(len(payload)))
    assert r.returncode == 0, r.stderr


def test_progress_as_json_lines(server, tmp_path):
    r = fetch(server.url("slow/patch.tar"), tmp_path / "out", "--json")
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(lines) >= 3  # a second or more at 256 KiB/s, a line each half second
    received = [line["received"] for line in lines]
    assert received == sorted(received) and all(line["total"] == SIZE for line in lines)
    assert lines[-1] == {"received": SIZE, "total": SIZE, "rate": lines[-1]["rate"], "final": True}
    assert 0 < lines[-1]["rate"] < 4 * 256 * 1024


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    ca = make_ca(str(d / "ca"))
    other = make_ca(str(d / "other"), "Other CA")
    return ca, other, make_server_cert(str(d / "ca"), ca)


@pytest.mark.parametrize("which, status, message", [
    ("ca", 0, ""),
    ("other", 1, "SSL certificate problem"),
    (None, 1, "SSL certificate problem"),  # the system's CAs do not know the test's
])
def test_tls_is_always_verified(tmp_path, certificates, which, status, message):
    ca, other, server_cert = certificates
    options = {"ca": ["--ca-file", ca[0]], "other": ["--ca-file", other[0]], None: []}[which]
    with NginxServer(str(tmp_path / "nginx"), tls=server_cert) as server:
        server.put("patch.tar", os.urandom(SIZE))
        r = fetch(server.url("patch.tar"), tmp_path / "out", *options)
        assert r.returncode == status, r.stderr
        assert message in r.stderr
        if status == 0:
            assert (tmp_path / "out").read_bytes() == served(server)


def test_progress_is_redrawn_on_a_terminal_only(server, tmp_path):
    main, secondary = os.openpty()
    try:
        on_tty = subprocess.run([probe(), server.url("slow/patch.tar"), str(tmp_path / "out"), "--terminal"],
                                stderr=secondary, stdout=subprocess.DEVNULL, timeout=DEADLINE)
        os.close(secondary)
        drawn = b""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            drawn += chunk
    finally:
        os.close(main)
    assert on_tty.returncode == 0
    lines = drawn.decode().replace("\r\n", "\n").split("\r")  # the terminal ends a line with CR LF
    assert len(lines) >= 3 and lines[-1].startswith("received 1.0 MiB of 1.0 MiB (100 %)")
    assert drawn.endswith(b"\n") and b"left" in drawn
    piped = fetch(server.url("slow/patch.tar"), tmp_path / "out", "--terminal")
    assert piped.returncode == 0 and piped.stderr == ""
