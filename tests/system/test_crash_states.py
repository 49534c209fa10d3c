"""The power-cut harness's own parts (tests/powercut), on tiny synthetic logs and images: which crash
states a block log yields, the log's record format, and how a state's boot files are read. No device,
no appliance."""

import hashlib
import os
import subprocess

from appliance.blocklog import watch_complete
from appliance.blocklog_records import LogWriter, read_log
from tests.powercut.bootread import Reader
from tests.powercut.states import EXHAUSTIVE_SPAN, before, crash_states, images, writes_before_mark

W = "write"


def span_log(count, before=2):
    """`before` writes and a flush, then `count` writes of distinct bytes to distinct offsets."""
    ops = [(W, i, b"p") for i in range(before)] + [("flush",)]
    return ops + [(W, before + i, bytes([65 + i])) for i in range(count)]


def state_images(ops, size, **kwargs):
    return {state.label: image for state, image in images(bytes(size), ops, crash_states(ops, **kwargs))}


def test_a_short_span_yields_every_subset_of_its_writes_after_the_writes_before_its_flush():
    count = 4
    found = state_images(span_log(count), 2 + count)
    after_flush = [image for image in found.values() if image[:2] == b"pp"]
    subsets = {bytes(b"pp" + bytes(65 + i if mask >> i & 1 else 0 for i in range(count)))
               for mask in range(1 << count)}
    assert set(after_flush) == subsets
    # Before the flush: the start, each cut and each drop of the first span.
    assert sorted(image[:2] for image in found.values() if image[:2] != b"pp") == [b"\0\0", b"\0p", b"p\0"]
    assert found["start"] == bytes(2 + count)
    assert found["flush 1"] == b"pp" + bytes(count)
    assert len(found) == len(set(found.values())), "a set of writes listed twice"


def test_a_long_span_yields_every_cut_every_single_drop_and_seeded_random_subsets():
    count = EXHAUSTIVE_SPAN + 8
    ops = span_log(count, before=0)[1:]
    found = set(state_images(ops, count).values())
    letters = bytes(65 + i for i in range(count))
    cuts = {letters[:k] + bytes(count - k) for k in range(count + 1)}
    drops = {letters[:j] + b"\0" + letters[j + 1:] for j in range(count)}
    assert cuts | drops <= found
    assert len(found) > len(cuts | drops), "no random subsets"
    same_seed = [s.span for s in crash_states(ops, seed=7)]
    assert same_seed == [s.span for s in crash_states(ops, seed=7)]
    assert same_seed != [s.span for s in crash_states(ops, seed=8)]


def test_overlapping_writes_apply_in_log_order_and_a_final_unflushed_span_counts():
    ops = [(W, 0, b"aaaa"), (W, 1, b"bb"), ("flush",), ("flush",), (W, 2, b"cc")]
    found = state_images(ops, 4)
    assert found["flush 1"] == b"abba"
    assert found["span 0 drop 0"] == b"\0bb\0"
    assert found["span 2 cut 1"] == b"abcc"
    assert sorted(found) == ["flush 1", "span 0 cut 1", "span 0 drop 0", "span 2 cut 1", "start"]


def test_the_log_reads_back_in_order_and_a_record_cut_short_ends_it(tmp_path):
    path = str(tmp_path / "log")
    log = LogWriter(path)
    log.write(4096, b"x" * 10)
    log.flush()
    log.write(0, b"yz")
    log.close()
    data = open(path, "rb").read()
    assert read_log(data) == [(W, 4096, b"x" * 10), ("flush",), (W, 0, b"yz")]
    assert read_log(data[:-1]) == [(W, 4096, b"x" * 10), ("flush",)]


def test_boot_files_are_told_old_new_torn_empty_or_missing_raw_and_after_fsck(tmp_path):
    stage = tmp_path / "stage"
    stage.mkdir()
    files = {"zImage": b"old kernel", "rd.gz": b"new ramdisk", "grub_cksum.plim": b"half", "empty": b""}
    for name, data in files.items():
        (stage / name).write_bytes(data)
    image = str(tmp_path / "boot.img")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", str(stage), image, "1024"], check=True)
    old = {"zImage": b"old kernel", "rd.gz": b"old ramdisk", "grub_cksum.plim": b"old grub", "empty": b"x",
           "checksum.plim": b"old record"}
    new = {n: b"new " + n.encode() for n in old}
    new["rd.gz"] = b"new ramdisk"
    names = ("zImage", "rd.gz", "grub_cksum.plim", "empty", "checksum.plim")
    expected = {"zImage": "old", "rd.gz": "new", "grub_cksum.plim": "torn", "empty": "empty",
                "checksum.plim": "missing"}
    with Reader(old, new, names) as reader:
        raw, fscked, status = reader.views(open(image, "rb").read())
        scratch = reader.scratch
    assert raw == expected and fscked == expected and status == 0
    assert not os.path.exists(scratch)


def test_a_mark_is_no_device_operation_and_splits_the_states_into_before_and_after(tmp_path):
    path = str(tmp_path / "log")
    log = LogWriter(path)
    log.write(0, b"a")
    log.flush()
    log.write(1, b"b")
    log.mark("staged")
    log.write(2, b"c")
    log.close()
    ops = read_log(open(path, "rb").read())
    assert ops == [(W, 0, b"a"), ("flush",), (W, 1, b"b"), ("mark", "staged"), (W, 2, b"c")]
    assert writes_before_mark(ops, "staged") == 2 and writes_before_mark(ops, "other") is None
    found = {image: before(state, 2) for state, image in images(bytes(3), ops, crash_states(ops))}
    # The mark does not end the span: b and c may still be kept in any combination.
    assert set(found) == {bytes(3), b"a\0\0", b"ab\0", b"a\0c", b"abc"}
    assert [image for image, is_before in found.items() if is_before] == [bytes(3), b"a\0\0", b"ab\0"]


def test_a_watch_is_complete_only_with_every_file_whole_and_the_record_naming_the_archive(tmp_path):
    archive, record = tmp_path / "PlimUpgrade.tar", tmp_path / "checksum.plim"
    watch = {"label": "staged", "files": {str(archive): hashlib.sha256(b"tar").hexdigest()},
             "records": {str(record): ["PlimUpgrade.tar", 3]}}
    cases = [(None, None, False), (b"ta", "1 3 PlimUpgrade.tar 3 9\n", False), (b"tar", None, False),
             (b"tar", "1 4 PlimUpgrade.tar 4 9\n", False), (b"tar", "1 3 PlimUpgrade.tar 3 9\n", True)]
    for data, line, complete in cases:
        for path, content in ((archive, data), (record, line)):
            if path.exists():
                path.unlink()
            if content is not None:
                path.write_bytes(content if isinstance(content, bytes) else content.encode())
        assert watch_complete(watch) == complete, (data, line)
