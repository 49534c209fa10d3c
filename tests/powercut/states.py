"""Crash states of a block log: the images a power cut could leave, after the method of CrashMonkey.

A flush makes every write before it durable; between two flushes the device may have kept any subset
of the writes. So the states are the image at the start, the image at every flush, and for every span
of writes after a flush (all earlier writes applied): each in-order cut (the first k writes of the
span), each single dropped write (all writes of the span but one), and subsets of the span: all of
them when it holds at most EXHAUSTIVE_SPAN writes, else a seeded random sample. States that describe
the same set of writes are listed once.
"""

import random
from typing import NamedTuple

EXHAUSTIVE_SPAN = 12
RANDOM_SUBSETS = 64


class CrashState(NamedTuple):
    label: str        # "start", "flush 3", "span 2 cut 5", "span 2 drop 1", "span 2 subset 0b101"
    applied: int      # the writes of the log applied in full (those before the span)
    span: tuple       # indices (into the log's writes) of the span's writes also applied, in order


def spans(ops):
    """[(writes before the span, [indices of the span's writes], ends with a flush)] of a log's
    operations ([("write", offset, data), ("flush",) or ("mark", label)]); write indices count writes
    only, and marks are no operations of the device."""
    result, current, written = [], [], 0
    for op in ops:
        if op[0] == "write":
            current.append(written)
            written += 1
        elif op[0] == "flush":
            result.append((written - len(current), current, True))
            current = []
    result.append((written - len(current), current, False))
    return result


def crash_states(ops, seed=0, random_subsets=RANDOM_SUBSETS):
    """Every crash state of a log, in log order (see the module's description)."""
    rng = random.Random(seed)
    states, seen = [CrashState("start", 0, ())], {(0, ())}

    def add(label, applied, chosen):
        # Written as (writes applied in full, the rest): the same set of writes has one form.
        key = (applied + _leading(chosen, applied), tuple(chosen[_leading(chosen, applied):]))
        if key not in seen:
            seen.add(key)
            states.append(CrashState(label, *key))

    flushes = 0
    for number, (applied, span, flushed) in enumerate(spans(ops)):
        n = len(span)
        for k in range(1, n + 1):
            add("span %d cut %d" % (number, k), applied, span[:k])
        for j in range(n):
            add("span %d drop %d" % (number, j), applied, span[:j] + span[j + 1:])
        if n <= EXHAUSTIVE_SPAN:
            masks = range(1, 1 << n)
        else:
            masks = [rng.getrandbits(n) for _ in range(random_subsets)]
        for mask in masks:
            add("span %d subset %s" % (number, bin(mask)), applied, [span[i] for i in range(n) if mask >> i & 1])
        if flushed:
            flushes += 1
        if flushed and n:
            # The full span is the state at its flush (a flush right after another adds no state).
            index = next(i for i, s in enumerate(states) if (s.applied, s.span) == (applied + n, ()))
            states[index] = states[index]._replace(label="flush %d" % flushes)
    return states


def _leading(chosen, applied):
    """How many of chosen continue the run of writes 0..applied-1 without a gap."""
    count = 0
    while count < len(chosen) and chosen[count] == applied + count:
        count += 1
    return count


def writes_before_mark(ops, label):
    """How many writes the log holds before its mark label, or None when it has no such mark."""
    written = 0
    for op in ops:
        if op[0] == "mark" and op[1] == label:
            return written
        written += op[0] == "write"
    return None


def before(state, writes):
    """Whether a crash state holds none of the log's writes from index writes on."""
    return state.applied <= writes and all(index < writes for index in state.span)


def writes_of(ops):
    """[(offset, data)] of the log's writes, in order."""
    return [(op[1], op[2]) for op in ops if op[0] == "write"]


def images(base, ops, states):
    """(state, image bytes) of each state, built from the image at the start."""
    writes = writes_of(ops)
    prefix, prefix_image = 0, bytearray(base)
    for state in sorted(states, key=lambda s: s.applied):
        while prefix < state.applied:
            _apply(prefix_image, *writes[prefix])
            prefix += 1
        image = bytearray(prefix_image)
        for index in state.span:
            _apply(image, *writes[index])
        yield state, bytes(image)


def _apply(image, offset, data):
    if offset + len(data) > len(image):
        raise ValueError("write past the end of the image at %d" % offset)
    image[offset:offset + len(data)] = data
