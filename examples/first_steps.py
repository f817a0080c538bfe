"""A first vor_canopen program: talk to one CANopen device on can0.

Starts the link at 500 kbit/s, reads the device type (0x1000) and the device name (0x1008),
writes a parameter and reads it back, starts the node, and runs SYNC at 10 ms for a moment.
"""
import argparse
import asyncio
import struct
import sys

from vor_canopen import NmtCmd, VorCO


async def wait_for_device(co: VorCO, node: int, tries: int = 10) -> bytes:
    """Reads the device type (4 bytes: an expedited upload) until the node answers.

    Right after start the link may still be reopening its sockets on the freshly configured
    interface, and a real device may still be booting: the first transfers can go unanswered.
    """
    for _ in range(tries - 1):
        try:
            return await co.sdo_upload(node, 0x1000, 0)
        except RuntimeError:  # a failed transfer carries the engine's rendering
            await asyncio.sleep(0.1)
    return await co.sdo_upload(node, 0x1000, 0)


async def main(interface: str, node: int) -> int:
    co = await VorCO.start(interface, 500000)
    print(f"link {interface} started at 500 kbit/s")

    try:
        device_type = await wait_for_device(co, node)
    except RuntimeError as e:
        print(f"node {node} does not answer ({e}): is it on the bus, at 500 kbit/s?")
        return 1
    value = struct.unpack("<I", device_type)[0]
    print(f"node {node}: device type 0x{value:08X} (profile CiA {value & 0xFFFF})")

    name = await co.sdo_upload(node, 0x1008, 0)  # longer than 4 bytes: a segmented upload
    print(f"node {node}: device name {name.decode(errors='replace')!r}")

    await co.sdo_download(node, 0x2000, 0, struct.pack("<I", 1234))
    value = struct.unpack("<I", await co.sdo_upload(node, 0x2000, 0))[0]
    print(f"node {node}: wrote 1234 to parameter 0x2000, read back {value}")

    try:
        await co.sdo_upload(node, 0x1234, 0)
    except RuntimeError as e:  # the node refused: its abort comes back as SdoWrongAnswer
        print(f"node {node}: reading 0x1234, which it does not have, fails with\n  {e}")

    await co.nmt_send(NmtCmd.StartRemoteNode, node)
    print(f"node {node}: sent NMT start ({NmtCmd.StartRemoteNode})")

    co.sync_set_period(10)
    await asyncio.sleep(0.5)
    co.sync_set_period(None)
    print("SYNC sent every 10 ms for half a second, then stopped")
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--interface", default="can0")
    parser.add_argument("--node", type=int, default=5)
    args = parser.parse_args()
    sys.exit(asyncio.run(main(args.interface, args.node)))
