// The development console in a real browser: starts the server from a temporary tree with
// development controls on, drives the page with headless chromium and checks what it shows
// against the server. Fails on any console error in the page. Saves the window after the
// forced trigger as window-after-trigger.png in the output folder (and the whole page then and at
// the end as console-after-trigger.png and console.png, and 420 px wide as console-420.png).
// Then a page of another origin imports the client package's browser bundle and plays with it.
//
// node console_browser_test.mjs --server BIN --reels FILE --browser CHROMIUM --modules DIR
//     --client BUNDLE --out DIR
// (--modules: the build tree's node_modules, where the pinned playwright-core and protobufjs are;
// --client: the client package's kz4-client.browser.js)
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "../../../..");
const limitMs = 200_000; // the whole test
const stepMs = 45_000; // one step of the page, generous for a loaded machine or a sanitizer build

function args() {
    const out = {};
    const argv = process.argv.slice(2);
    for (let i = 0; i + 1 < argv.length; i += 2) {
        out[argv[i].replace(/^--/, "")] = argv[i + 1];
    }
    for (const need of ["server", "reels", "browser", "modules", "client", "out"]) {
        if (!out[need]) {
            console.error(`missing --${need}`);
            process.exit(2);
        }
        out[need] = resolve(out[need]);
    }
    return out;
}

function check(ok, what) {
    if (!ok) {
        throw new Error(`check failed: ${what}`);
    }
    console.log(`ok - ${what}`);
}

async function freePort() {
    return new Promise((resolve, reject) => {
        const s = createServer();
        s.once("error", reject);
        s.listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

async function waitListening(port, server, deadlineMs) {
    const until = Date.now() + deadlineMs;
    while (Date.now() < until) {
        if (server.exitCode !== null || server.spawnError) {
            throw new Error(`the server did not start: ${server.spawnError ?? "status " + server.exitCode}`);
        }
        const up = await new Promise((resolve) => {
            const sock = connect(port, "127.0.0.1");
            sock.once("connect", () => {
                sock.destroy();
                resolve(true);
            });
            sock.once("error", () => resolve(false));
        });
        if (up) {
            return;
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`the server did not listen on ${port} within ${deadlineMs} ms`);
}

// The tree the server expects: conf/server.yml and config/kz4/rtp_90.json two levels above its
// working directory src/KZ4.
function makeTree(port, reels, pageOrigin) {
    const tree = mkdtempSync(join(tmpdir(), "kz4-console-"));
    mkdirSync(join(tree, "conf"));
    mkdirSync(join(tree, "config/kz4"), { recursive: true });
    mkdirSync(join(tree, "src/KZ4"), { recursive: true });
    writeFileSync(
        join(tree, "conf/server.yml"),
        `Logger:\n  Stdout: stdout\n  Level: warn\nKZ4:\n  Server:\n    Listen: 127.0.0.1:${port}\n` +
            `    Name: kz4-console-test\n    CorsOrigins: [${pageOrigin}]\n  Dev:\n    Enable: true\n` +
            `  Game:\n    ReelSets: [rtp_90.json, second.json]\n`,
    );
    copyFileSync(reels, join(tree, "config/kz4/rtp_90.json"));
    // A second loaded set for the reel-set chooser; its content need not differ.
    copyFileSync(reels, join(tree, "config/kz4/second.json"));
    return tree;
}

async function main() {
    const opt = args();
    mkdirSync(opt.out, { recursive: true });
    const require = createRequire(join(opt.modules, "index.js"));
    const protobuf = require("protobufjs");
    const { chromium } = require("playwright-core");
    const slotRoot = await protobuf.load(join(root, "pb/slot/slot.proto"));
    const authRoot = await protobuf.load(join(root, "pb/auth2/auth2.proto"));
    const GetInfoRet = slotRoot.lookupType("slot.GetInfoRet");
    const AuthRet = authRoot.lookupType("auth2.AuthRet");

    const port = await freePort();
    // A game client's own development server on another loopback port: an empty page, the client
    // package's bundle and a page that imports it as a module, with no build step of its own.
    const clientBundle = readFileSync(opt.client);
    const pageServer = createHttpServer((req, res) => {
        if (req.url === "/kz4-client.js") {
            res.writeHead(200, { "Content-Type": "text/javascript" });
            res.end(clientBundle);
            return;
        }
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end(
            req.url === "/package.html"
                ? '<!doctype html><title>loading</title><script type="module">import { Kz4Client } from "/kz4-client.js";' +
                      'window.Kz4Client = Kz4Client; document.title = "ready";</script>'
                : "<!doctype html><title>client</title>",
        );
    });
    await new Promise((resolve) => pageServer.listen(0, "127.0.0.1", resolve));
    const pageOrigin = `http://127.0.0.1:${pageServer.address().port}`;
    // The same page on a port the server's configuration does not list.
    const otherServer = createHttpServer(pageServer.listeners("request")[0]);
    await new Promise((resolve) => otherServer.listen(0, "127.0.0.1", resolve));
    const otherOrigin = `http://127.0.0.1:${otherServer.address().port}`;
    const tree = makeTree(port, opt.reels, pageOrigin);
    const log = openSync(join(opt.out, "server.log"), "w");
    const server = spawn(opt.server, [], { cwd: join(tree, "src/KZ4"), stdio: ["ignore", log, log] });
    server.once("error", (e) => {
        server.spawnError = e;
    });
    let browser;
    try {
        await waitListening(port, server, 15_000);
        const base = `http://127.0.0.1:${port}`;
        browser = await chromium.launch({ executablePath: opt.browser, headless: true, timeout: 60_000 });
        const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
        page.setDefaultTimeout(stepMs);
        const consoleErrors = [];
        page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
        page.on("pageerror", (e) => consoleErrors.push(String(e)));

        // The session's uid and token, read from the login reply as the page received it.
        let session = null;
        page.on("response", async (res) => {
            if (res.url().endsWith("/auth/auth")) {
                const ret = AuthRet.decode(await res.body());
                session = { uid: ret.user.uid, token: ret.token };
            }
        });

        const byId = (id) => page.getByTestId(id);
        const idle = () => page.waitForSelector('body[data-busy="false"]', { state: "attached" });
        // The exact figure behind a shown amount.
        const value = async (selector) => Number(await page.locator(selector).getAttribute("data-value"));
        const text = async (id) => (await byId(id).textContent()).trim();
        const banner = page.locator("#error");
        // Where a button's failures show: the element its data-errors names.
        const errorBeside = async (id) => page.locator(`#error-${await page.locator(`#${id}`).getAttribute("data-errors")}`);
        // Clicks and waits until the page is idle again; expectError: the error place beside the
        // button must then show that text, else it must be hidden (a success clears it). The
        // banner, for failures of no action, must stay hidden.
        const click = async (id, expectError) => {
            const beside = await errorBeside(id);
            await page.locator(`#${id}`).click();
            await idle();
            if (await banner.isVisible()) {
                throw new Error(`the page shows an error banner after ${id}: ${await banner.textContent()}`);
            }
            const shown = (await beside.isVisible()) ? await beside.textContent() : null;
            if (expectError) {
                check(shown?.includes(expectError), `${id} shows "${expectError}" beside it: ${shown}`);
            } else if (shown !== null) {
                throw new Error(`the page shows an error beside ${id}: ${shown}`);
            }
        };
        const getInfoBalance = async () => {
            const res = await fetch(`${base}/kz4/slot/getInfo`, {
                method: "POST",
                headers: { uid: session.uid, gt: "KZ4", token: session.token },
                body: new Uint8Array(),
            });
            return GetInfoRet.decode(new Uint8Array(await res.arrayBuffer())).balance;
        };

        const res = await page.goto(`${base}/kz4/dev/console/`);
        check(res.status() === 200, "the console page is served");

        await click("login");
        check((await value('[data-testid="balance"]')) === 100000, "login shows the starting balance 100000");
        check((await text("balance")) === "100,000.00 USD", `amounts show two decimals and the currency: ${await text("balance")}`);
        check(session !== null, "the login reply carried uid and token");
        const bets = await byId("bet").locator("option").count();
        check(bets > 1, `the bet chooser offers the bet table (${bets} bets)`);
        check((await page.locator("#rtp-exact").textContent()).includes("%"), "the exact RTP is shown");
        check((await page.locator("#reel-set").textContent()) === "rtp_90.json", "the player's reel set is shown");
        await page.locator("#reel-set-choice").selectOption("second.json");
        await click("reel-set-use");
        check((await page.locator("#reel-set").textContent()) === "second.json", "the player moves to another set");

        await click("spin");
        const symbols = await page.locator('[data-testid^="cell-"]').evaluateAll((cells) =>
            cells.map((c) => c.dataset.symbol),
        );
        check(symbols.length === 15 && symbols.every((s) => Number(s) >= 1 && Number(s) <= 13),
            "a spin fills the 5×3 window");

        // Autoplay over three forced spins without a win, so no trigger can stop it early.
        await page.locator("#scenario").selectOption("nowin");
        for (let i = 0; i < 3; i++) {
            await click("force-scenario");
        }
        const nowin = await page.locator("#force-result").textContent();
        check(/queued 3/.test(nowin) && /sampled over/.test(nowin), `three spins without a win are queued: ${nowin}`);
        await click("spin");
        check(/^queued 2 /.test(await text("force-result")), "a spin takes one forced outcome off the queue");
        const roundsBefore = Number(await page.locator("#rounds").textContent());
        await page.locator("#auto-count").fill("2");
        await page.locator("#auto-start").click();
        await page.waitForSelector("#auto-stop:disabled");
        await idle();
        check(Number(await page.locator("#rounds").textContent()) === roundsBefore + 2, "autoplay played the other two");
        check((await value("#round-win")) === 0, "the forced spins won nothing");
        check((await text("force-result")) === "", "the queue's text goes once the forced spins are played");

        await click("force-trigger");
        const forced = await page.locator("#force-result").textContent();
        check(/queued 1/.test(forced) && /probability/.test(forced), `the forced trigger is queued: ${forced}`);

        await click("spin");
        await page.locator("#window").screenshot({ path: join(opt.out, "window-after-trigger.png") });
        await page.screenshot({ path: join(opt.out, "console-after-trigger.png"), fullPage: true });
        const scatters = await page.locator('[data-testid^="cell-"][data-symbol="13"]').count();
        check(scatters >= 3, `the trigger window shows ${scatters} scatters`);
        check((await text("force-result")) === "", "the forced trigger's text goes once it is played");
        const game = await (await fetch(`${base}/kz4/dev/console/game.json`)).json();
        const tiles = await page.locator('[data-testid^="cell-"]').evaluateAll((cells) =>
            cells.map((c) => [Number(c.dataset.symbol), c.querySelector(".name")?.textContent]),
        );
        check(tiles.every(([id, name]) => name && game.symbols.find((s) => s.id === id)?.name === name),
            `each tile shows its symbol's name: ${tiles.map((t) => t[1]).join(" ")}`);
        const groups = await page.getByTestId("win-group").allTextContents();
        check(groups.some((g) => g.startsWith("scatter") && /= [\d,]+\.\d\d USD$/.test(g)),
            `the scatter win group is listed with its amount: ${groups.join(" | ")}`);
        check(await byId("choice-3").isEnabled(), "the five choices are offered after the trigger");
        check((await page.locator("#triggers .window").count()) >= 1, "the trigger screen is shown");
        check(await byId("spin").isDisabled(), "spinning waits for the choice");
        check(await byId("bet").isDisabled(), "the bet chooser is disabled while the choice waits");

        await click("choice-3");
        check((await text("free-left")) === "15", "choice 3 gives 15 free spins");
        check(await byId("bet").isDisabled(), "the bet chooser is disabled in the free game");
        await click("buy");
        check(/^refused: a free game is running \(15 free spins left\)/.test(await text("buy-status")),
            `a purchase in the free game is refused with that reason: ${await text("buy-status")}`);

        // The free spins to the end; a retrigger at the end offers the choice again.
        let spins = 0;
        for (; spins < 300; spins++) {
            if (await byId("choice-3").isEnabled()) {
                await click("choice-3");
                continue;
            }
            if ((await text("free-left")) === "0") {
                break;
            }
            await click("spin");
        }
        check((await text("free-left")) === "0" && spins < 300, `the free spins were played to the end (${spins} requests)`);
        check((await page.locator("#free-status").textContent()).includes("over"), "the free game is over");
        check(await byId("bet").isEnabled(), "the bet chooser is back after the free game");
        check((await value('[data-testid="balance"]')) === (await getInfoBalance()), "the balance shown equals getInfo's");

        const bet = Number(await byId("bet").inputValue());
        const before = await value('[data-testid="balance"]');
        await click("buy");
        check((await page.locator("#buy-status").textContent()).includes("bought"), "a free game is bought");
        await click("spin");
        const win = await value("#round-win");
        const after = await value('[data-testid="balance"]');
        check(Math.abs(before - 20 * bet + win - after) < 1e-6,
            `the purchase spin cost 20 × bet (${before} - ${20 * bet} + ${win} = ${after})`);
        check(after === (await getInfoBalance()), "the balance after the purchase equals getInfo's");

        // The development panel: history, a refused spin from an armed fault, balance and reset.
        await click("history-load");
        const rounds = await byId("history-row").count();
        check(rounds >= 18, `the history table lists the session's rounds (${rounds})`);
        await byId("history-row").first().click();
        const shownRound = await page.locator("#history-window .cell svg").count();
        check(shownRound === 15, "a history row shows that round's window");

        await page.locator("#fault-error").selectOption("server.busy");
        await click("fault-arm");
        check((await page.locator("#fault-result").textContent()).includes("armed for 1"), "a fault is armed");
        const lastRound = await page.locator("#round-info").textContent();
        await click("spin", "server.busy");
        check((await page.locator("#round-info").textContent()) === lastRound, "the refused spin shows no round");
        check((await text("fault-result")) === "", "the fault's text goes once its request is used");
        check(!(await page.locator("#error-force").isVisible()), "the error shows beside the failed action only");
        await click("spin");
        check((await page.locator("#round-info").textContent()) !== lastRound, "the page plays on after the refused spin");
        check(!(await page.locator("#error-play").isVisible()), "the next spin clears the refused spin's error");

        // Reset first: free-game wins sit in a second balance that setting the balance keeps.
        await click("reset");
        check((await value('[data-testid="balance"]')) === 100000, "reset gives the starting balance back");
        await page.locator("#dev-balance").fill("25");
        await click("set-balance");
        check((await value('[data-testid="balance"]')) === 25, "the balance is set to 25");
        await byId("bet").selectOption({ index: (await byId("bet").locator("option").count()) - 1 });
        await click("buy");
        check(/^refused: the balance 25\.00 USD does not cover the price [\d,]+\.\d\d USD$/.test(await text("buy-status")),
            `a purchase the balance cannot pay is refused with that reason: ${await text("buy-status")}`);
        await click("spin", "server.bz");
        check((await value('[data-testid="balance"]')) === (await getInfoBalance()), "the refused spin left the balance");
        await page.screenshot({ path: join(opt.out, "console.png"), fullPage: true });

        // Stop ends a long autoplay early. The first spins are forced without a win and slowed by
        // a delay, so only a few are played before Stop lands and neither a trigger nor an error
        // can end the autoplay first; a Stop that does not stop shows as rounds still being
        // played after it.
        await click("reset");
        await byId("bet").selectOption({ index: 0 });
        await page.locator("#scenario").selectOption("nowin");
        for (let i = 0; i < 5; i++) {
            await click("force-scenario");
        }
        await page.locator("#fault-error").selectOption("");
        await page.locator("#fault-delay").fill("200");
        await page.locator("#fault-count").fill("20");
        await click("fault-arm");
        check((await page.locator("#fault-result").textContent()).includes("armed for 20"), "the spins are slowed");
        await page.locator("#auto-count").fill("500");
        await page.locator("#auto-start").click();
        await page.waitForFunction(() => document.querySelector("#fault-result").textContent.startsWith("waiting"));
        await page.waitForFunction(() => Number(document.querySelector("#rounds").textContent) >= 2);
        await page.locator("#auto-stop").click();
        await page.waitForSelector("#auto-stop:disabled");
        await idle();
        const played = Number(await page.locator("#rounds").textContent());
        await page.waitForTimeout(1000);
        const later = Number(await page.locator("#rounds").textContent());
        check(played >= 2 && played < 500 && later === played,
            `stop ended the autoplay after ${played} spins (${later} a second later)`);
        check(!(await banner.isVisible()) && !(await page.locator("#error-play").isVisible()) && (await byId("spin").isEnabled()),
            "the autoplay ended by the stop, not by an error or a pending choice");

        // A narrow window: everything fits its width, nothing scrolls sideways.
        await page.setViewportSize({ width: 420, height: 900 });
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        await page.screenshot({ path: join(opt.out, "console-420.png"), fullPage: true });
        check(overflow <= 0, `the console fits 420 px without horizontal scrolling (${overflow} px over)`);

        check(consoleErrors.length === 0, `no console errors${consoleErrors.length ? ": " + consoleErrors.join(" | ") : ""}`);

        // A client page on another origin calls the server directly: the browser's preflight for
        // the player's headers passes, so it logs in, spins, and forces a trigger.
        const client = await browser.newPage();
        client.setDefaultTimeout(stepMs);
        check((await client.goto(`${pageOrigin}/`)).status() === 200, "the client page is served from another port");
        const call = (path, body, headers) =>
            client.evaluate(
                async ({ url, body, headers }) => {
                    const bytes = typeof body === "string" ? body : Uint8Array.from(body);
                    const res = await fetch(url, { method: "POST", body: bytes, headers });
                    return {
                        status: res.status,
                        body: Array.from(new Uint8Array(await res.arrayBuffer())),
                    };
                },
                { url: `${base}${path}`, body, headers },
            );
        const AuthReq = authRoot.lookupType("auth2.AuthReq");
        const SpinReq = slotRoot.lookupType("slot.SpinReq");
        const SpinRet = slotRoot.lookupType("slot.SpinRet");
        const proto = { "Content-Type": "application/x-protobuf" };
        const loggedIn = await call("/auth/auth", Array.from(AuthReq.encode({ gametype: "KZ4" }).finish()), proto);
        // The browser hands a cross-origin reply to the page only when it names the page's origin.
        check(loggedIn.status === 200, `the other origin's login is answered for it (${loggedIn.status})`);
        const auth = AuthRet.decode(Uint8Array.from(loggedIn.body));
        const player = { uid: auth.user.uid, gt: "KZ4", token: auth.token };
        const spinBody = Array.from(SpinReq.encode({ bet: 1 }).finish());
        const first = await call("/kz4/slot/spin", spinBody, { ...player, ...proto });
        const firstErr = first.status === 200 ? SpinRet.decode(Uint8Array.from(first.body)).err : `HTTP ${first.status}`;
        check(firstErr === "", `the other origin spins with the player's headers (after the preflight) ${firstErr}`);
        const forcedTrigger = await call("/kz4/dev/force", JSON.stringify({ scenario: "trigger" }),
            { ...player, "Content-Type": "application/json" });
        const forcedText = new TextDecoder().decode(Uint8Array.from(forcedTrigger.body));
        check(forcedTrigger.status === 200 && /"queued":1/.test(forcedText), `the other origin forces a trigger: ${forcedText}`);
        const triggered = SpinRet.decode(Uint8Array.from((await call("/kz4/slot/spin", spinBody, { ...player, ...proto })).body));
        const triggeredList = new TextDecoder().decode(triggered.spinList);
        check(triggered.err === "" && /"isScatter":true/.test(triggeredList),
            "the forced trigger is played from the other origin");

        // The client package's browser bundle, imported by a plain page of that origin.
        await client.goto(`${pageOrigin}/package.html`);
        await client.waitForFunction(() => document.title === "ready");
        const viaPackage = await client.evaluate(async (baseUrl) => {
            const kz4 = new window.Kz4Client({ baseUrl });
            const session = await kz4.login();
            const spun = await kz4.spin(1);
            const forced = await kz4.dev.force({ scenario: "trigger" });
            const screen = JSON.parse(new TextDecoder().decode((await kz4.spin(1)).spinList)).si[0];
            const free = await kz4.getFreeInfo();
            let refused = "";
            try {
                await kz4.spin(1, { idempotencyKey: "x".repeat(65) });
            } catch (e) {
                refused = `${e.name} ${e.kind} ${e.status}`;
            }
            return { uid: session.uid, balance: spun.balance, queued: forced.queued, scatter: screen.isScatter, status: free.status, refused };
        }, base);
        check(/^\d+$/.test(viaPackage.uid) && viaPackage.balance > 0 && viaPackage.queued === 1 && viaPackage.scatter && viaPackage.status === 1,
            `a page of another origin plays through the client package: ${JSON.stringify(viaPackage)}`);
        check(viaPackage.refused === "ApiError http 400", `the package's errors reach the page typed: ${viaPackage.refused}`);
        // A page of an origin the server does not list gets no answer from the browser.
        check((await client.goto(`${otherOrigin}/`)).status() === 200, "a page of an unlisted origin is served");
        const refused = await client.evaluate(async (url) => {
            try {
                await fetch(url, { method: "POST", headers: { uid: "1", gt: "KZ4", token: "t" } });
                return "answered";
            } catch (e) {
                return "blocked";
            }
        }, `${base}/kz4/slot/heart`);
        check(refused === "blocked", "the unlisted origin's call is blocked by the browser");
        await client.close();
    } finally {
        await browser?.close();
        pageServer.close();
        otherServer.close();
        server.kill("SIGKILL");
        rmSync(tree, { recursive: true, force: true });
    }
}

const timer = setTimeout(() => {
    console.error(`the test did not finish within ${limitMs / 1000} s`);
    process.exit(1);
}, limitMs);
main().then(
    () => {
        clearTimeout(timer);
        console.log("console browser test passed");
    },
    (e) => {
        clearTimeout(timer);
        console.error(e);
        process.exitCode = 1;
    },
);
