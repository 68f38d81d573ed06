#!/usr/bin/env python3
"""Drives tarvohelper as a subprocess through Debian's python3-websockets.

Usage: ws_test.py <path of tarvohelper>
"""
import asyncio
import base64
import configparser
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

BIN = None
DEADLINE = 60.0  # seconds any single wait may take under the sanitizers


class Helper:
    """One running tarvohelper with its own data folder."""

    def __init__(self, serv=None):
        self.dir = tempfile.TemporaryDirectory()
        self.log_dir = os.path.join(self.dir.name, "log")
        os.makedirs(self.log_dir)
        self.ini = os.path.join(self.log_dir, "app.ini")
        if serv:
            with open(self.ini, "w") as f:
                f.write("[Serv]\n")
                for k, v in serv.items():
                    f.write(f"{k}={v}\n")
        arg = base64.b64encode(self.dir.name.encode()).decode()
        self.proc = subprocess.Popen([BIN, arg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = self._wait_ready()

    def settings(self):
        cp = configparser.ConfigParser()
        cp.read(self.ini)
        return cp

    def _wait_ready(self):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError(f"tarvohelper ended early with {self.proc.returncode}")
            cp = self.settings()
            if cp.get("Share", "state", fallback="") == "1" and cp.get("Share", "port", fallback=""):
                return int(cp.get("Share", "port"))
            try:
                self.proc.wait(timeout=0.02)
            except subprocess.TimeoutExpired:
                pass
        raise AssertionError("tarvohelper did not publish its port")

    def log(self):
        with open(os.path.join(self.log_dir, "trans.log"), encoding="utf-8", errors="replace", newline="") as f:
            return f.read()

    def url(self):
        return f"ws://127.0.0.1:{self.port}/"

    def wait_exit(self):
        return self.proc.wait(timeout=DEADLINE)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not os.environ.get("WS_TEST_KEEP"):
            self.dir.cleanup()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, DEADLINE))


async def call(ws, func, param=None, raw=None):
    await ws.send(raw if raw is not None else json.dumps({"func": func, "param": param if param is not None else {}}))
    return await ws.recv()


async def ret(ws, func, param=None):
    reply = json.loads(await call(ws, func, param))
    assert reply["func"] == func, reply
    return reply["ret"]


async def pushed_until(display, predicate):
    """Collects pushed arrays until one holds a message the predicate accepts."""
    seen = []
    while True:
        batch = json.loads(await display.recv())
        assert isinstance(batch, list) and batch, batch
        seen.extend(batch)
        if any(predicate(m) for m in batch):
            return seen


FAST = {"tickMs": 100, "silenceMs": 400}


class WebSocketTest(unittest.TestCase):
    def start(self, serv=FAST):
        h = Helper(serv)
        self.addCleanup(h.close)
        return h

    def test_port_fallback_when_first_ports_are_taken(self):
        held = []
        for port in (13123, 13124):
            s = socket.socket()
            # As the service binds: a port left in TIME_WAIT is free to take.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                s.listen()
                held.append(s)
            except OSError:
                s.close()  # another test's service holds it: taken either way
        try:
            h = self.start()
            taken = [s.getsockname()[1] for s in held]
            if not taken:
                self.skipTest("both ports are held by other services")
            self.assertNotIn(h.port, taken)
            self.assertGreater(h.port, 13123)
            self.assertLessEqual(h.port, 13322)
            self.assertEqual(h.settings().get("Share", "port"), str(h.port))

            async def still_serving():
                ws = await websockets.connect(h.url(), origin="tv_dll")
                self.assertEqual(await ret(ws, "reportServer"), -1)
                await ws.close()

            run(still_serving())
            self.assertIsNone(h.proc.poll())
            for port in taken:
                self.assertIn(f"> port can not use:{port}\r\n", h.log())
        finally:
            for s in held:
                s.close()

    def test_replies_and_second_command_client(self):
        h = self.start()

        async def scenario():
            first = await websockets.connect(h.url(), origin="tv_dll")
            self.assertEqual(await call(first, "", raw="not json"), '{"func":"","ret":-1}')
            self.assertEqual(await call(first, "noSuchFunc"), '{"func":"noSuchFunc","ret":-10}')
            second = await websockets.connect(h.url(), origin="tv_dll")
            with self.assertRaises(websockets.ConnectionClosed) as closed:
                await first.recv()
            self.assertEqual(closed.exception.code, 1000)
            self.assertEqual(await ret(second, "reportServer"), -1)
            await second.close()

        run(scenario())

    def test_every_command_on_a_fixture_database(self):
        h = self.start()
        data = h.dir.name
        up_file = os.path.join(data, "up.bin")
        with open(up_file, "wb") as f:
            f.write(b"x" * 10)
        os.makedirs(os.path.join(data, "updir"))

        async def scenario():
            display = await websockets.connect(h.url())
            ws = await websockets.connect(h.url(), origin="tv_dll")
            token = {"sUserId": "42", "sToken": "SECRET-TOKEN", "sShortKey": "SECRET-SHORT",
                     "sLongKey": "SECRET-LONG", "m_personUrl": "https://p.example",
                     "m_companyUrl": "https://c.example", "companyId": "c1"}
            self.assertEqual(await ret(ws, "setToken", token), 0)

            # The fixture: a queued upload, a finished one and a failed download.
            db = sqlite3.connect(os.path.join(h.log_dir, "2_42.db"))
            cols = "(fileName, fileSize, parentId, fileId, taskType, type, state, ifStop, parMid, rootMid, progress)"
            db.execute(f"insert into trans_task {cols} values ('/f/queued', 5, 'P', '', 0, 0, 0, 0, -1, -1, 0)")
            db.execute(f"insert into trans_task {cols} values ('/f/done', 5, 'P', '', 0, 0, 10, 0, -1, -1, 5)")
            db.execute(f"insert into trans_task {cols} values ('/f/failed', 5, '', 'F', 1, 0, 2, 0, -1, -1, 0)")
            db.commit()
            queued, done, failed = [r[0] for r in db.execute("select mid from trans_task order by mid")]
            db.close()

            cases = [
                ("setCompanyId", {"companyId": "c2"}, 0),
                ("resumeLastTrans", {"autoStart": "1"}, 0),
                ("resumeLastTrans", {"autoStart": 1}, -1),
                ("setCurParId", {"parMid": "-1", "taskType": 0}, 0),
                ("getTransList", {"parMid": -1, "taskType": 0, "ifEnd": 0, "ifNext": 0}, 0),
                ("getTransList", {"parMid": -1, "taskType": 0, "ifEnd": 1, "ifNext": 1}, 0),
                ("addFileUpload", [{"fileName": up_file, "parentId": "P", "cloudId": "", "albumId": "",
                                    "sourceId": 0, "operType": 1, "oldFileId": ""}], 1),
                ("addFileUpload", [{"fileName": up_file, "parentId": "P"}], 0),
                ("addDirUpload", [{"fileName": os.path.join(data, "updir"), "parentId": "P"}], 1),
                ("addFileDownload", [{"fileId": "F1", "fileName": os.path.join(data, "dn.bin"),
                                      "sourceId": 9, "fileSize": "7", "cloudId": ""}], 1),
                ("addDirDownload", [{"fileId": "F2", "fileName": os.path.join(data, "dndir"), "sourceId": 10}], 1),
                ("stopTask", {"mid": queued}, 0),
                ("stopTask", {"mid": str(queued)}, -1),
                ("resumeTask", {"mid": queued}, 0),
                ("resumeTask", {"mid": failed}, -1),
                ("stopTask", {"mid": done}, -1),
                ("delTask", {"mid": done}, 0),
                ("delTask", {"mid": 99999}, -1),
                ("stopAll", {"taskType": 0}, 0),
                ("resumeAll", {"taskType": 0}, 0),
                ("stopAll", {"taskType": 3}, -1),
                ("delAll", {"taskType": 2}, 0),
                ("delAll", {"taskType": 1}, 0),
                ("getSyncList", {"pos": 1, "pageNum": 1}, -1),
                ("reportServer", {}, -1),
                ("closeServ", {}, 0),
            ]
            for func, param, want in cases:
                self.assertEqual(await ret(ws, func, param), want, (func, param))

            # Items without a usable local path are refused and counted apart.
            refused = [
                ("addDirDownload", [{"fileId": "F3"}], 0, 1),
                ("addFileUpload", [{"fileName": None, "parentId": "P"}] * 3, 0, 3),
                ("addFileDownload", [{"fileId": "F4", "fileName": "rel/dn.bin"},
                                     {"fileId": "F5", "fileName": os.path.join(data, "dn5.bin")}], 1, 1),
                ("addFileUpload", [{"fileName": os.path.join(data, "updir"), "parentId": "P"}, 7], 0, 2),
                ("addDirUpload", [{"fileName": up_file, "parentId": "P"}], 0, 1),
            ]
            for func, param, want, errors in refused:
                reply = json.loads(await call(ws, func, param))
                self.assertEqual(reply, {"func": func, "ret": want, "errNum": errors}, (func, param))
            self.assertEqual(await call(ws, "reportServer"), '{"func":"reportServer","ret":-1}')
            db = sqlite3.connect(os.path.join(h.log_dir, "2_42.db"))
            self.assertEqual(db.execute("select count(*) from trans_task where fileName='' or fileName like 'rel%'"
                                        " or fileId in ('F3', 'F4')").fetchone()[0], 0)
            self.assertEqual(db.execute("select count(*) from trans_task where fileId='F5'").fetchone()[0], 1)
            db.close()
            self.assertEqual(await ret(ws, "delAll", {"taskType": 1}), 0)
            self.assertEqual(await ret(ws, "closeServ"), 0)

            db = sqlite3.connect(os.path.join(h.log_dir, "2_42.db"))
            rows = db.execute("select fileName, sourceId, taskType from trans_task order by mid").fetchall()
            db.close()
            names = [r[0] for r in rows]
            self.assertIn("/f/queued", names)
            self.assertNotIn("/f/done", names)
            self.assertNotIn("/f/failed", names)  # deleted with all downloads
            self.assertEqual([r for r in rows if r[2] == 1], [])

            # The display got the lists and counters as pushed arrays.
            seen = await pushed_until(display, lambda m: m["action"] == 108 and m["taskType"] == 0)
            for m in seen:
                self.assertEqual(list(m.keys()), ["mid", "taskType", "parMid", "action", "msg", "msg2"])
            self.assertTrue(any(m["action"] == 107 for m in seen))

            self.assertEqual(await call(ws, "exitServ"), '{"func":"exitServ","ret":0}')
            await ws.close()
            await display.close()

        run(scenario())
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(h.settings().get("Share", "state"), "3")
        log = h.log()
        self.assertIn("sock msg:", log)
        for secret in ("SECRET-TOKEN", "SECRET-SHORT", "SECRET-LONG"):
            self.assertNotIn(secret, log)

    def test_heartbeats_keep_it_alive_and_silence_ends_it(self):
        h = self.start()

        async def scenario():
            active = await websockets.connect(h.url(), origin="tv_active")
            # Beats over a span longer than the watchdog's: the service stays.
            end = time.monotonic() + 2.0
            while time.monotonic() < end:
                await active.send("beat")
                await asyncio.sleep(0.05)
            self.assertIsNone(h.proc.poll())
            # Then silence, with the connection still open.
            return active

        active = run(scenario())
        self.assertEqual(h.wait_exit(), 0)
        del active
        self.assertEqual(h.settings().get("Share", "state"), "3")
        self.assertIn("no client msg>=10 sec,exit:", h.log())
        self.assertIn("recv active:beat", h.log())

    def test_heartbeat_client_closing_resetting_or_replaced_leaves_the_service_running(self):
        h = self.start({"tickMs": 100, "silenceMs": 5000})

        async def beats(ws, count):
            for i in range(count):
                await ws.send(f"beat {i}")

        async def serving(ws):
            self.assertEqual(await ret(ws, "reportServer"), -1)

        async def scenario():
            cmd = await websockets.connect(h.url(), origin="tv_dll")
            # Closed cleanly, as the front end does when it quits.
            first = await websockets.connect(h.url(), origin="tv_active")
            await beats(first, 3)
            await first.close()
            await serving(cmd)
            # Cut off without a close frame.
            second = await websockets.connect(h.url(), origin="tv_active")
            await beats(second, 3)
            second.transport.abort()
            await serving(cmd)
            # Replaced by a new client, then the old one goes; a burst of
            # frames sent back to back on the new one.
            third = await websockets.connect(h.url(), origin="tv_active")
            fourth = await websockets.connect(h.url(), origin="tv_active")
            await third.close()
            await beats(fourth, 2000)
            await serving(cmd)
            self.assertIsNone(h.proc.poll())
            await fourth.close()
            await serving(cmd)
            await cmd.close()

        run(scenario())
        # Nobody beats any more: the watchdog ends the service.
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(h.settings().get("Share", "state"), "3")
        log = h.log()
        self.assertIn("no client msg>=10 sec,exit:", log)
        self.assertNotIn("active sock not in g_thd thread", log)
        self.assertEqual(log.count("recv active:"), 3)

    def test_oversized_messages_end_the_connection_and_logs_stay_short(self):
        # A heartbeat client connects below: its watchdog must not end the run.
        h = self.start({"tickMs": 100, "silenceMs": 600000})

        async def scenario():
            cmd = await websockets.connect(h.url(), origin="tv_dll", max_size=None)
            # Up to 16 MiB is a command; its log line is cut to a few KiB.
            big = json.dumps({"func": "noSuchFunc", "param": {"pad": "x" * (1 << 20)}})
            self.assertEqual(json.loads(await call(cmd, "", raw=big))["ret"], -10)
            forged = json.dumps({"func": "a\r\n2020-01-01 00:00:00.000> forged"})
            self.assertEqual(json.loads(await call(cmd, "", raw=forged))["ret"], -10)
            for origin, size in (("tv_dll", 16 * 1024 * 1024 + 1), ("tv_active", 64 * 1024 + 1),
                                 ("http://localhost", 64 * 1024 + 1)):
                ws = await websockets.connect(h.url(), origin=origin, max_size=None)
                # The close may come while the message is still being sent.
                with self.assertRaises(websockets.ConnectionClosed) as closed:
                    await ws.send("y" * size)
                    await ws.recv()
                self.assertEqual(closed.exception.code, 1009, origin)
            # The second command client replaced the first; it still works.
            ws = await websockets.connect(h.url(), origin="tv_dll")
            self.assertEqual(await ret(ws, "reportServer"), -1)
            await ws.close()

        run(scenario())
        self.assertIsNone(h.proc.poll())
        log = h.log()
        self.assertLess(len(log), 200 * 1024)
        self.assertIn("chars)", log)
        for line in log.split("\r\n"):
            self.assertNotIn("\n", line)
            self.assertFalse(line.startswith("2020-01-01"), line)

    def test_closed_sockets_that_hold_no_role_are_released(self):
        h = self.start()

        async def scenario():
            for _ in range(5):
                ws = await websockets.connect(h.url())
                await ws.close()
            cmd = await websockets.connect(h.url(), origin="tv_dll")
            for _ in range(3):
                cmd = await websockets.connect(h.url(), origin="tv_dll")
            # Every dropped display but the last, and every replaced command
            # client, is let go while the service runs.
            end = time.monotonic() + DEADLINE
            while h.log().count("del sock:") < 4 + 3 and time.monotonic() < end:
                await asyncio.sleep(0.02)
            self.assertEqual(await ret(cmd, "reportServer"), -1)
            self.assertEqual(h.log().count("del sock:"), 4 + 3)
            self.assertEqual(await call(cmd, "exitServ"), '{"func":"exitServ","ret":0}')

        run(scenario())
        self.assertEqual(h.wait_exit(), 0)
        # At shutdown only the last display and the last command client remain.
        self.assertEqual(h.log().count("del sock:"), 4 + 3 + 2)

    def test_display_receives_queued_messages_as_one_array(self):
        h = self.start()

        async def scenario():
            display = await websockets.connect(h.url(), origin="http://localhost:8080")
            ws = await websockets.connect(h.url(), origin="tv_dll")
            self.assertEqual(await ret(ws, "setToken", {"sUserId": "7"}), 0)
            self.assertEqual(await ret(ws, "delAll", {"taskType": 2}), 0)
            batch = json.loads(await display.recv())
            actions = [m["action"] for m in batch]
            self.assertEqual(actions, [107, 108])
            self.assertEqual(batch[1]["msg"], '{"data":[]}')
            self.assertEqual(batch[1]["mid"], "-2")
            await ws.close()
            await display.close()

        run(scenario())

    def test_display_that_reconnects_gets_everything_again(self):
        h = self.start()

        async def scenario():
            ws = await websockets.connect(h.url(), origin="tv_dll")
            self.assertEqual(await ret(ws, "setToken", {"sUserId": "8"}), 0)
            first = await websockets.connect(h.url(), origin="http://localhost")
            await first.close()
            end = time.monotonic() + DEADLINE
            while "onDisconnected" not in h.log() and time.monotonic() < end:
                await asyncio.sleep(0.02)
            # Only after a drop does a new display get the refresh unasked.
            again = await websockets.connect(h.url())
            seen = await pushed_until(again, lambda m: m["action"] == 108 and m["taskType"] == 2)
            actions = {m["action"] for m in seen}
            self.assertTrue({113, 107, 108} <= actions, actions)
            self.assertEqual(sorted(m["taskType"] for m in seen if m["action"] == 108), [0, 1, 2])
            await again.close()
            await ws.close()

        run(scenario())
        self.assertIn("html net restore", h.log())

    def test_web_pages_and_foreign_hosts_are_refused(self):
        h = self.start({"tickMs": 100, "allowOrigins": "https://partner.example"})

        async def scenario():
            with self.assertRaises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(h.url(), origin="https://evil.example")
            self.assertEqual(refused.exception.status_code, 403)
            ok = await websockets.connect(h.url(), origin="https://partner.example")
            await ok.close()
            # A page that reached us through a rebound name.
            rebound = await websockets.connect(f"ws://evil.example:{h.port}/", host="127.0.0.1", port=h.port)
            with self.assertRaises(websockets.ConnectionClosed) as closed:
                await rebound.recv()
            self.assertEqual(closed.exception.code, 1008)

            # Opaque and file origins are web pages nobody vouches for.
            for origin in ("null", "file://"):
                with self.assertRaises(websockets.InvalidStatusCode) as refused:
                    await websockets.connect(h.url(), origin=origin)
                self.assertEqual(refused.exception.status_code, 403)

        run(scenario())
        self.assertIn("origin refused:https://evil.example", h.log())
        self.assertIn("host refused:evil.example:", h.log())


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
