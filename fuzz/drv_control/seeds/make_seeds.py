#!/usr/bin/env python3
"""Writes the starting inputs of fuzz_control into seeds/fuzz_control/.

Random bytes seldom reach a streaming engine: a client must map the
StatusBlock, allocate the shared buffer, register rings and start. These
inputs do that, then pull the device, sleep, rebalance or race a second
thread, so that mutations start from there. The encoding follows
fuzz_control.cpp's decoding of steps."""
import os
import struct

RING_BYTES = 40 + 4096 * 4
FIELDS = {'arg12': (12, 'I'), 'arg40': (40, 'I'), 'arg44': (44, 'I'), 'arg48': (48, 'I'), 'arg72': (72, 'I'),
          'arg76': (76, 'I'), 'arg96': (96, 'I'), 'arg100': (100, 'I')}
# Step opcodes (op % 20); the second process's are 140 + op.
SEND, NOTIFY, ADVANCE, LAY_OUT, REBALANCE, UNPLUG, PLUG_IN, SLEEP, WAKE, OPEN, CONCURRENTLY = 0, 4, 5, 7, 9, 10, 11, 12, 13, 14, 17


def op(code, process=0):
    return (140 if process else 0) + code


def block(group, command, **fields):
    data = bytearray(136)
    struct.pack_into('<I', data, 0, group)
    struct.pack_into('<I', data, 8, command)
    for name, value in fields.items():
        offset, kind = FIELDS[name]
        struct.pack_into('<' + kind, data, offset, value)
    return bytes(data)


def request(process, group, command, picks=None, token=2, notification=False, **fields):
    """A request: handle 0, whole lengths, in its own page; `picks` draws address fields."""
    picks = picks or {}
    out = bytes([op(NOTIFY if notification else SEND, process), 0, 0, 0, 1]) + block(group, command, **fields)
    out += bytes([0])  # (group, command) as given
    for field in ('arg16', 'arg24', 'arg56', 'arg80'):
        out += picks.get(field, bytes([0]))
    out += bytes([0, 0, 0, token])  # arg76, arg44, arg48 as given; token 0: the learned one, 2: as given
    if notification:
        out += bytes([1, 0])  # park
    return out + bytes([1])  # the code of the step


def stream(process):
    out = request(process, 2, 13, arg12=1)
    out += request(process, 2, 5, picks={'arg80': bytes([1, 1, 0, 0, 0, 0])}, token=0, arg76=4 * RING_BYTES)
    out += bytes([op(LAY_OUT, process)])
    for direction in range(2):
        for channel in range(2):
            out += request(process, 2, 14, picks={'arg56': bytes([1, 3, direction * 2 + channel])}, token=0,
                           arg44=direction, arg48=channel)
    out += request(process, 2, 7, arg72=1, arg96=3, arg100=3)
    for _ in range(3):
        out += request(process, 2, 15, notification=True)
    return out + bytes([op(ADVANCE, process), 3])


def concurrently(worker, then):
    worker += bytes([op(ADVANCE)]) * (-len(worker) % 4)  # a no-op on the second thread
    return bytes([CONCURRENTLY, len(worker) // 4]) + worker + bytes([len(then) - 1]) + b''.join(then)


START = bytes(4)  # both processes' events
RECONFIGURE = (request(1, 2, 2, arg40=96000) + request(1, 3, 4, arg40=256) + request(1, 2, 13, arg12=1) +
               request(1, 2, 8, arg72=1))
SEEDS = {
    'stream': START + stream(0),
    'stream_unplug': START + stream(0) + bytes([UNPLUG]) + request(0, 2, 13, arg12=1) + request(0, 3, 3, arg12=1) +
    bytes([PLUG_IN, OPEN]) + request(0, 2, 13, arg12=1),
    'stream_sleep': START + stream(0) + bytes([SLEEP]) + request(1, 3, 5) + bytes([WAKE, ADVANCE, 3]),
    'two_streams': START + stream(0) + stream(1) + request(1, 2, 5, token=0),
    'rebalance': START + stream(0) + bytes([REBALANCE, ADVANCE, 2]) + request(0, 3, 4, arg40=128),
    'racing_unplug': START + stream(0) + concurrently(RECONFIGURE, [bytes([UNPLUG]), bytes([ADVANCE, 1]),
                                                                    bytes([PLUG_IN])]),
    'racing_rebalance': START + stream(0) + concurrently(RECONFIGURE, [bytes([REBALANCE]), bytes([SLEEP]),
                                                                       bytes([WAKE])]),
}

if __name__ == '__main__':
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fuzz_control')
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), 'wb') as file:
            file.write(data)
