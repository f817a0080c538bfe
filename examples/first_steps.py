"""A first vor_canopen program: talk to one CANopen device on can0.

Starts the link at 500 kbit/s, reads the device type (0x1000) and the device name (0x1008),
writes a parameter and reads it back, starts the node, and runs SYNC at 10 ms for a moment.
"""
import argparse
import asyncio
import struct

from vor_canopen import NmtCmd, VorCO


async def main(interface: str, node: int) -> None:
    co = await VorCO.start(interface, 500000)
    print(f"link {interface} started at 500 kbit/s")

    device_type = await co.sdo_upload(node, 0x1000, 0)
    print(f"node {node}: device type 0x{struct.unpack('<I', device_type)[0]:08X}")

    name = await co.sdo_upload(node, 0x1008, 0)  # longer than 4 bytes: a segmented upload
    print(f"node {node}: device name {name.decode(errors='replace')!r}")

    await co.sdo_download(node, 0x2000, 0, struct.pack("<I", 1234))
    value = struct.unpack("<I", await co.sdo_upload(node, 0x2000, 0))[0]
    print(f"node {node}: parameter 0x2000 written 1234, read back {value}")

    try:
        await co.sdo_upload(node, 0x1234, 0)
    except RuntimeError as e:  # a failed transfer carries the engine's rendering
        print(f"node {node}: reading 0x1234 failed as expected: {e}")

    await co.nmt_send(NmtCmd.StartRemoteNode, node)
    print(f"NMT {NmtCmd.StartRemoteNode} sent to node {node}")

    co.sync_set_period(10)
    await asyncio.sleep(0.5)
    co.sync_set_period(None)
    print("SYNC ran at 10 ms for half a second")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--interface", default="can0")
    parser.add_argument("--node", type=int, default=5)
    args = parser.parse_args()
    asyncio.run(main(args.interface, args.node))
