// The client package as its users get it: packed with npm, unpacked into a temporary
// node_modules and imported by name, against a real server started from a temporary tree with
// development controls on.
//
// node client_test.mjs --server BIN --reels FILE --package DIR --npm NPM
// (--package: the build folder holding the compiled package and its node_modules link)
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { pathToFileURL } from "node:url";

function args() {
    const out = {};
    const argv = process.argv.slice(2);
    for (let i = 0; i + 1 < argv.length; i += 2) {
        out[argv[i].replace(/^--/, "")] = argv[i + 1];
    }
    for (const need of ["server", "reels", "package", "npm"]) {
        if (!out[need]) {
            console.error(`missing --${need}`);
            process.exit(2);
        }
    }
    return out;
}

async function freePort() {
    return new Promise((done, fail) => {
        const s = createServer();
        s.once("error", fail);
        s.listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => done(port));
        });
    });
}

async function waitListening(port, server) {
    const until = Date.now() + 15_000;
    while (Date.now() < until) {
        if (server.exitCode !== null) {
            throw new Error(`the server did not start: status ${server.exitCode}`);
        }
        const up = await new Promise((done) => {
            const sock = connect(port, "127.0.0.1");
            sock.once("connect", () => {
                sock.destroy();
                done(true);
            });
            sock.once("error", () => done(false));
        });
        if (up) {
            return;
        }
        await new Promise((done) => setTimeout(done, 50));
    }
    throw new Error(`the server did not listen on ${port}`);
}

// The packed package unpacked as node_modules/@kz4/client beside protobufjs, and imported by its
// name, so main, types and files are what a user's install would see.
function installPacked(opt, dir) {
    const packed = JSON.parse(
        execFileSync(opt.npm, ["pack", "--json", "--loglevel=error", "--pack-destination", dir], {
            cwd: opt.package,
            encoding: "utf8",
        }),
    )[0];
    const scope = join(dir, "node_modules/@kz4");
    mkdirSync(scope, { recursive: true });
    execFileSync("tar", ["-xzf", join(dir, packed.filename), "-C", scope]);
    renameSync(join(scope, "package"), join(scope, "client"));
    symlinkSync(realpathSync(join(opt.package, "node_modules/protobufjs")), join(dir, "node_modules/protobufjs"));
    writeFileSync(join(dir, "entry.mjs"), 'export * from "@kz4/client";\n');
    return { packed, entry: pathToFileURL(join(dir, "entry.mjs")).href, root: join(scope, "client") };
}

const opt = args();
const tree = mkdtempSync(join(tmpdir(), "kz4-client-"));
let server;
let base;
let lib;
let packed;

before(async () => {
    const port = await freePort();
    for (const d of ["conf", "config/kz4", "src/KZ4", "pkg"]) {
        mkdirSync(join(tree, d), { recursive: true });
    }
    writeFileSync(
        join(tree, "conf/server.yml"),
        `Logger:\n  Stdout: stdout\n  Level: warn\nKZ4:\n  Server:\n    Listen: 127.0.0.1:${port}\n` +
            `    Name: kz4-client-test\n  Dev:\n    Enable: true\n`,
    );
    copyFileSync(resolve(opt.reels), join(tree, "config/kz4/rtp_90.json"));
    server = spawn(resolve(opt.server), [], { cwd: join(tree, "src/KZ4"), stdio: ["ignore", "ignore", "inherit"] });
    packed = installPacked(opt, join(tree, "pkg"));
    lib = await import(packed.entry);
    await waitListening(port, server);
    base = `http://127.0.0.1:${port}`;
});

after(() => {
    server?.kill("SIGKILL");
    rmSync(tree, { recursive: true, force: true });
});

// A fetch that notes each attempt's path and Idempotency-Key before passing it on.
function recorder() {
    const calls = [];
    const fetchFn = (url, init) => {
        calls.push({ path: new URL(url).pathname, key: init.headers?.["Idempotency-Key"] });
        return fetch(url, init);
    };
    return { calls, fetchFn };
}

async function player(options = {}) {
    const client = new lib.Kz4Client({ baseUrl: `${base}/`, retryDelayMs: 10, ...options });
    await client.login();
    return client;
}

function spinScreen(ret) {
    return JSON.parse(new TextDecoder().decode(ret.spinList)).si[0];
}

async function rejects(promise, fields) {
    const e = await promise.then(
        () => assert.fail(`resolved where ${JSON.stringify(fields)} was expected`),
        (err) => err,
    );
    assert.ok(e instanceof lib.ApiError, `an ApiError: ${e}`);
    for (const [k, v] of Object.entries(fields)) {
        assert.equal(e[k], v, `${k} of ${e.message}`);
    }
    return e;
}

describe("package", () => {
    test("the tarball carries the compiled package that main, types and exports name", () => {
        const files = packed.packed.files.map((f) => f.path).sort();
        assert.deepEqual(files.filter((f) => !f.startsWith("dist/")), ["package.json"]);
        for (const f of ["dist/index.js", "dist/index.d.ts", "dist/proto.js", "dist/proto.d.ts", "dist/kz4-client.browser.js"]) {
            assert.ok(files.includes(f), `${f} in ${files.join(", ")}`);
        }
        const pkg = JSON.parse(readFileSync(join(packed.root, "package.json"), "utf8"));
        assert.equal(pkg.name, "@kz4/client");
        assert.equal(pkg.version, "0.9.0");
        for (const f of [pkg.main, pkg.types, pkg.exports["."].types, pkg.exports["."].default, pkg.exports["./browser"]]) {
            assert.ok(files.includes(f.replace(/^\.\//, "")), `${f} is packed`);
        }
        assert.match(readFileSync(join(packed.root, "dist/index.d.ts"), "utf8"), /Kz4Client/);
    });
});

describe("game routes", () => {
    test("login, getInfo, a spin and the free-game routes", async () => {
        const client = await player();
        assert.match(client.session.uid, /^\d+$/);
        assert.equal(client.session.token.length, 26);
        const info = await client.getInfo();
        assert.equal(info.balance, 100000);
        assert.equal(info.currency, "USD");
        const ret = await client.spin(2);
        const win = spinScreen(ret).winGold / 30; // winGold is in units of the base bet 30
        assert.ok(Math.abs(ret.balance - (100000 - 2 + win)) < 1e-6, `balance ${ret.balance} after a win of ${win}`);
        assert.equal((await client.getInfo()).balance, ret.balance);
        assert.equal((await client.getFreeInfo()).status, 0);
        assert.equal(lib.toNumber((await client.heart()).code), 0);
    });

    test("a forced trigger, the choice and a purchase", async () => {
        const client = await player();
        const forced = await client.dev.force({ scenario: "trigger" });
        assert.equal(forced.queued, 1);
        assert.equal(spinScreen(await client.spin(1)).isScatter, true);
        assert.equal((await client.getFreeInfo()).status, 1);
        await client.playerSelect(3);
        assert.equal(lib.toNumber((await client.getInfo()).freeSpCount), 15);
        await rejects(client.playerSelect(3), { kind: "reply", err: "no free mode", route: "/kz4/slot/playerSelect" });

        const other = await player();
        const bought = await other.buyFree(2);
        assert.deepEqual([bought.bet, lib.toNumber(bought.count), bought.buyBonus], [2, 1, 20]);
    });

    test("an err key, a wrong token and an empty reply reject with the route", async () => {
        const client = await player();
        await client.dev.setBalance(1);
        await rejects(client.spin(30), { kind: "reply", err: "server.bz", route: "/kz4/slot/spin", sessionExpired: false });

        const expired = [];
        const stale = new lib.Kz4Client({ baseUrl: base });
        stale.on("sessionExpired", (e) => expired.push(e.route));
        stale.session = { uid: client.session.uid, token: "0".repeat(26) };
        const e = await rejects(stale.spin(1), { kind: "reply", err: "server.dlgq", sessionExpired: true });
        assert.match(e.message, /^\/kz4\/slot\/spin: server\.dlgq/);
        await rejects(stale.dev.history(), { err: "server.dlgq" });
        assert.deepEqual(expired, ["/kz4/slot/spin", "/kz4/dev/history"]);
        // getInfo answers a wrong token with an empty body.
        await rejects(stale.getInfo(), { kind: "empty", status: 200 });
        await rejects(new lib.Kz4Client({ baseUrl: base }).spin(1), { kind: "reply", err: "" });
    });
});

describe("development controls", () => {
    test("balance, reel set, history, replay, reset and version", async () => {
        const client = await player();
        assert.equal((await client.dev.setBalance(25)).balance, 25);
        const set = await client.dev.reelSet();
        assert.equal(set.name, "rtp_90.json");
        assert.deepEqual(set.loaded, ["rtp_90.json"]);
        await rejects(client.dev.reelSet("missing.json"), { kind: "reply", route: "/kz4/dev/reelset" });
        const played = await client.spin(1);
        assert.equal((await client.dev.history()).rounds.length, 1);
        assert.equal((await client.dev.replay(played.OrderID)).queued, 1);
        assert.deepEqual(spinScreen(await client.spin(1)).cards, spinScreen(played).cards);
        assert.equal((await client.dev.reset()).balance, 100000);
        const version = await client.version();
        assert.match(version.version, /^\d+\.\d+\.\d+$/);
        assert.match(version.schemaSha256, /^[0-9a-f]{64}$/);
    });
});

describe("retries and the idempotency key", () => {
    test("each action has a fresh key; a reply, even a refusal, is not retried", async () => {
        const { calls, fetchFn } = recorder();
        const client = await player({ fetch: fetchFn });
        await client.spin(1);
        await client.spin(1);
        await client.buyFree(1);
        await client.getInfo();
        await client.dev.fault({ error: "server.busy", count: 1 });
        await rejects(client.spin(1), { err: "server.busy" });
        const keyed = calls.filter((c) => c.key !== undefined);
        assert.deepEqual(keyed.map((c) => c.path), ["/kz4/slot/spin", "/kz4/slot/spin", "/kz4/slot/buyFree", "/kz4/slot/spin"]);
        assert.equal(new Set(keyed.map((c) => c.key)).size, 4);
        assert.ok(keyed.every((c) => /^[0-9a-f]{32}$/.test(c.key)));
        assert.equal(calls.filter((c) => c.path === "/kz4/slot/getInfo")[0].key, undefined);
    });

    test("a spin whose connection dropped is sent again with its key and booked once", async () => {
        const { calls, fetchFn } = recorder();
        const client = await player({ fetch: fetchFn });
        const before = (await client.getInfo()).balance;
        await client.dev.fault({ dropAfterBooking: true, count: 1 });
        const ret = await client.spin(3);
        const spins = calls.filter((c) => c.path === "/kz4/slot/spin");
        assert.equal(spins.length, 2);
        assert.equal(spins[0].key, spins[1].key);
        const rounds = (await client.dev.history()).rounds;
        assert.equal(rounds.length, 1);
        assert.equal(rounds[0].orderId, ret.OrderID);
        const win = spinScreen(ret).winGold / 30;
        assert.ok(Math.abs((await client.getInfo()).balance - (before - 3 + win)) < 1e-6, "charged once");
    });

    test("without retries, or with every attempt failing, the call rejects as a network failure", async () => {
        const client = await player({ retries: 0 });
        await client.dev.fault({ dropAfterBooking: true, count: 1 });
        await rejects(client.spin(1), { kind: "network", route: "/kz4/slot/spin" });

        const { calls, fetchFn } = recorder();
        const nowhere = new lib.Kz4Client({ baseUrl: `http://127.0.0.1:${await freePort()}`, retries: 2, retryDelayMs: 1, fetch: fetchFn });
        await rejects(nowhere.login(), { kind: "network" });
        assert.equal(calls.length, 3);
    });

    test("the same key repeats the first reply; with another body it is refused", async () => {
        const client = await player();
        const key = lib.newIdempotencyKey();
        const first = await client.spin(1, { idempotencyKey: key });
        const again = await client.spin(1, { idempotencyKey: key });
        assert.equal(again.OrderID, first.OrderID);
        assert.equal(again.balance, first.balance);
        assert.equal((await client.dev.history()).rounds.length, 1);
        const e = await rejects(client.spin(2, { idempotencyKey: key }), { kind: "http", status: 409 });
        assert.match(e.message, /^\/kz4\/slot\/spin: HTTP 409/);
        await rejects(client.spin(1, { idempotencyKey: "k".repeat(65) }), { kind: "http", status: 400 });
    });

    test("a reply slower than the timeout rejects once, without a retry", async () => {
        const { calls, fetchFn } = recorder();
        const client = await player({ fetch: fetchFn, timeoutMs: 100 });
        await client.dev.fault({ delayMs: 1000, count: 1 });
        await rejects(client.getInfo(), { kind: "timeout", route: "/kz4/slot/getInfo" });
        assert.equal(calls.filter((c) => c.path === "/kz4/slot/getInfo").length, 1);
    });
});
