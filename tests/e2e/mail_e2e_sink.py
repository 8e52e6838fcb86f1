#!/usr/bin/python3
"""SMTP sink for the end-to-end test: listens on ADDRESS:25 and stores each
received message, as the server got it, in SINKDIR/<n>.eml."""
import os
import sys
import time

from aiosmtpd.controller import Controller


class Store:
    def __init__(self, sinkdir):
        self.sinkdir = sinkdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.sinkdir, "%04d.eml" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


def main():
    address, sinkdir = sys.argv[1], sys.argv[2]
    controller = Controller(Store(sinkdir), hostname=address, port=25,
                            data_size_limit=64 * 1024 * 1024)
    controller.start()
    print("ready", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
