// The console page: guest login, play, the free game, the session chart and the development
// controls. Each action runs through `act`, which keeps one request at a time, shows a failure
// next to the action's control (until that action next succeeds) and always gives the buttons
// back. The server is reached through the client package.
import { ApiError, Kz4Client, toNumber } from "@kz4/client";
import type { dev } from "@kz4/client";
import { drawChart } from "./chart";
import {
    betOptions,
    Cell,
    GameInfo,
    parseScreens,
    round9,
    rtpOf,
    Screen,
    symbolName,
    winGroups,
} from "./game";
import { tileSvg } from "./tiles";

const rows = 3;
const columns = 5;
const groupColors = ["#ef4444", "#3b82f6", "#22c55e", "#a855f7", "#f97316", "#14b8a6", "#eab308"];

function el<T extends HTMLElement = HTMLElement>(id: string): T {
    const found = document.getElementById(id);
    if (!found) {
        throw new Error(`the page has no #${id}`);
    }
    return found as T;
}

// Two decimals; money adds the player's currency. The exact value stays in data-value where
// tests read it.
function amount(x: number): string {
    return round9(x).toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

function money(x: number): string {
    return state.currency ? `${amount(x)} ${state.currency}` : amount(x);
}

function percent(x: number): string {
    return `${(x * 100).toFixed(3)}%`;
}

interface Round {
    cost: number;
    win: number;
    balance: number;
}

const state = {
    game: null as GameInfo | null,
    currency: "",
    balance: 0,
    buyBonus: 20,
    bought: 0, // registered purchases not yet paid
    freeLeft: 0,
    choicePending: false,
    freeTotal: 0,
    lastChoice: 0,
    reelSet: "", // the set the player's spins play on
    startBalance: 0,
    rounds: [] as Round[],
    busy: false,
    autoLeft: 0,
    forcedLeft: 0, // forced outcomes queued, as far as this page's spins tell
    forceDetail: "", // what the latest force reported, past its queue length
    faultsLeft: 0, // game requests the armed faults still apply to
    faultDelay: false, // the armed faults hold replies back
    faultWaiting: 0, // game requests in flight while faults are armed
};

// Every game request passes here, so the page knows when an armed fault is used up and when a
// reply is being held back by one.
async function countingFetch(url: string, init: RequestInit): Promise<Response> {
    const counted = url.includes("/kz4/slot/") && state.faultsLeft > 0;
    if (counted) {
        state.faultWaiting++;
        drawFault();
    }
    try {
        return await fetch(url, init);
    } finally {
        if (counted) {
            state.faultWaiting--;
            state.faultsLeft = Math.max(0, state.faultsLeft - 1);
            drawFault();
        }
    }
}

const client = new Kz4Client({ fetch: countingFetch });

// ---- feedback

// The banner, for failures that belong to no action.
function showError(text: string): void {
    el("error-text").textContent = text;
    el("error").hidden = false;
}

// The error place beside an action's controls (#error-SLOT).
function actionError(slot: string, text: string | null): void {
    const node = el(`error-${slot}`);
    node.textContent = text ?? "";
    node.hidden = text === null;
}

function describe(e: unknown): string {
    if (e instanceof ApiError && e.sessionExpired) {
        return `${e.message}: the session expired, log in again`;
    }
    return e instanceof Error ? e.message : String(e);
}

function notice(text: string): void {
    el("notice").textContent = text;
}

// Runs one action: one at a time, a failure shown beside the action's controls (slot) and
// cleared by its next success, controls always restored.
async function act(slot: string, what: () => Promise<void>): Promise<boolean> {
    if (state.busy) {
        return false;
    }
    state.busy = true;
    document.body.dataset.busy = "true";
    refreshControls();
    try {
        await what();
        actionError(slot, null);
        return true;
    } catch (e) {
        actionError(slot, describe(e));
        return false;
    } finally {
        state.busy = false;
        document.body.dataset.busy = "false";
        refreshControls();
    }
}

function refreshControls(): void {
    const ready = client.session !== null && !state.busy;
    const ids = ["buy", "force-trigger", "force-scenario", "force-stops", "set-balance", "reset", "reel-set-use", "fault-arm", "history-load"];
    for (const id of ids) {
        (el(id) as HTMLButtonElement).disabled = !ready;
    }
    // A free game plays at the bet it was won or bought at.
    el<HTMLSelectElement>("bet").disabled = !ready || state.choicePending || state.freeLeft > 0;
    (el("spin") as HTMLButtonElement).disabled = !ready || state.choicePending;
    (el("auto-start") as HTMLButtonElement).disabled = !ready || state.choicePending || state.autoLeft > 0;
    (el("auto-stop") as HTMLButtonElement).disabled = state.autoLeft === 0;
    (el("login") as HTMLButtonElement).disabled = state.busy;
    for (let n = 1; n <= 5; n++) {
        (el(`choice-${n}`) as HTMLButtonElement).disabled = !ready || !state.choicePending;
    }
    el("auto-left").textContent = state.autoLeft > 0 ? `${state.autoLeft} to go` : "";
}

// ---- drawing

function drawWindow(target: HTMLElement, screen: Screen | null, testIds: boolean): void {
    target.innerHTML = "";
    const cells: HTMLElement[][] = [];
    for (let r = 0; r < rows; r++) {
        cells.push([]);
        for (let c = 0; c < columns; c++) {
            const cell = document.createElement("div");
            cell.className = "cell";
            if (testIds) {
                cell.dataset.testid = `cell-${r}-${c}`;
            }
            const id = screen?.cards?.[c]?.[r];
            cell.dataset.symbol = id === undefined ? "" : String(id);
            if (id !== undefined) {
                const name = symbolName(state.game, id);
                cell.innerHTML = tileSvg(id, name);
                const label = document.createElement("span");
                label.className = "name";
                label.textContent = name;
                cell.appendChild(label);
            }
            target.appendChild(cell);
            cells[r].push(cell);
        }
    }
    if (!screen) {
        return;
    }
    // Highlight: each group's cells carry its colour as a ring, several rings where groups share
    // a cell (a wild in two runs).
    const groups = state.game ? winGroups(screen, state.game) : null;
    const rings = new Map<HTMLElement, string[]>();
    const mark = (cell: Cell, color: string) => {
        const node = cells[cell[1]]?.[cell[0]];
        if (node) {
            node.classList.add("win");
            rings.set(node, [...(rings.get(node) ?? []), color]);
        }
    };
    if (groups) {
        groups.forEach((g, i) => g.cells.forEach((cell) => mark(cell, groupColors[i % groupColors.length])));
    } else {
        (screen.winCards ?? []).forEach((p) => mark([p[0], p[1]], groupColors[0]));
    }
    rings.forEach((colors, node) => {
        node.style.boxShadow = colors.map((color, i) => `inset 0 0 0 ${3 * (i + 1)}px ${color}`).join(", ");
    });
}

function drawGroups(screen: Screen): void {
    const list = el("groups");
    list.innerHTML = "";
    if (!state.game || (screen.winCards ?? []).length === 0) {
        return;
    }
    const groups = winGroups(screen, state.game);
    if (!groups) {
        const li = document.createElement("li");
        li.textContent = "winning cells highlighted; the split into groups could not be rebuilt";
        list.appendChild(li);
        return;
    }
    const multiplier = screen.finalMul !== screen.mul && screen.finalMul > 0 ? screen.finalMul : 1;
    groups.forEach((g, i) => {
        const li = document.createElement("li");
        li.className = "group";
        li.dataset.testid = "win-group";
        const chip = document.createElement("span");
        chip.className = "chip";
        chip.style.background = groupColors[i % groupColors.length];
        const text = document.createElement("span");
        const name = symbolName(state.game, g.symbol);
        const what = g.fuPrize ? `${name} prize` : name;
        const mul = multiplier > 1 ? ` × wild ${multiplier}` : "";
        text.textContent = `${what}: ${g.cells.length} cells, ${g.units} units${mul} = ${money(g.credit)}`;
        li.append(chip, text);
        // Hovering a group dims the cells outside it.
        li.addEventListener("mouseenter", () => focusGroup(g.cells));
        li.addEventListener("mouseleave", () => focusGroup(null));
        list.appendChild(li);
    });
}

function focusGroup(cells: Cell[] | null): void {
    const keep = new Set((cells ?? []).map((c) => `cell-${c[1]}-${c[0]}`));
    el("window").querySelectorAll<HTMLElement>(".cell").forEach((node) => {
        node.classList.toggle("dim", cells !== null && !keep.has(node.dataset.testid ?? ""));
    });
}

// The shown figures also carry their exact value, for tests and for copying.
function show(id: string, value: number): void {
    el(id).textContent = money(value);
    el(id).dataset.value = String(value);
}

function drawBalance(): void {
    show("balance", state.balance);
}

function drawStats(): void {
    const staked = state.rounds.reduce((s, r) => s + r.cost, 0);
    const won = state.rounds.reduce((s, r) => s + r.win, 0);
    el("rounds").textContent = String(state.rounds.length);
    el("staked").textContent = money(staked);
    el("won").textContent = money(won);
    el("rtp-running").textContent = staked > 0 ? percent(won / staked) : "–";
    const rtp = state.game ? rtpOf(state.game, state.reelSet) : null;
    el("reel-set").textContent = state.reelSet || "–";
    if (rtp) {
        const choice = rtp.choices.find((c) => c.choice === state.lastChoice);
        el("rtp-exact").textContent = percent(choice ? choice.rtp : rtp.randomChoice);
        el("rtp-note").textContent = choice
            ? `(the player always taking choice ${choice.choice})`
            : "(the player taking a random choice)";
    }
    drawChart(el("chart") as unknown as SVGSVGElement, [state.startBalance, ...state.rounds.map((r) => r.balance)]);
}

function drawFree(): void {
    el("free-left").textContent = String(state.freeLeft);
    show("free-total", state.freeTotal);
    let status = "No free game.";
    if (state.choicePending) {
        status = "Free game won: take a choice.";
    } else if (state.freeLeft > 0) {
        status = `Free game running with choice ${state.lastChoice}.`;
    } else if (state.freeTotal > 0 || state.lastChoice > 0) {
        status = "Free game over.";
    }
    el("free-status").textContent = status;
}

function drawChoices(): void {
    const box = el("choices");
    box.innerHTML = "";
    for (let n = 1; n <= 5; n++) {
        const b = document.createElement("button");
        b.id = `choice-${n}`;
        b.dataset.testid = `choice-${n}`;
        const spins = state.game?.freeSpins[n - 1];
        b.textContent = spins === undefined ? `Choice ${n}` : `Choice ${n} · ${spins} spins`;
        b.dataset.errors = "choice";
        b.addEventListener("click", () => void act("choice", () => choose(n)));
        box.appendChild(b);
    }
}

function drawTriggers(screens: Screen[]): void {
    const box = el("triggers");
    box.innerHTML = "";
    for (const s of screens) {
        const w = document.createElement("div");
        w.className = "window small";
        box.appendChild(w);
        drawWindow(w, s, false);
    }
}

// ---- game actions

function selectedBet(): number {
    return Number((el("bet") as HTMLSelectElement).value);
}

async function loadGame(): Promise<void> {
    const res = await fetch("game.json");
    if (!res.ok) {
        throw new Error(`game.json: HTTP ${res.status}`);
    }
    const text = await res.text();
    if (!text) {
        throw new Error("game.json: empty reply");
    }
    state.game = JSON.parse(text) as GameInfo;
}

async function login(): Promise<void> {
    client.session = null;
    if (!state.game) {
        await loadGame();
    }
    const s = await client.login();
    el("who").textContent = `uid ${s.uid}`;
    const info = await client.getInfo();
    state.currency = info.currency;
    state.balance = info.balance;
    state.startBalance = info.balance;
    state.rounds = [];
    state.buyBonus = info.buyBonus || 20;
    state.freeLeft = toNumber(info.freeSpCount);
    state.freeTotal = 0;
    // A free game already running keeps the choice it was started with.
    state.lastChoice = state.freeLeft > 0 ? info.select : 0;
    state.bought = 0;
    // A new player: no forced outcomes or faults of its own yet.
    state.forcedLeft = 0;
    state.faultsLeft = 0;
    drawForce();
    drawFault();
    el("buy-status").textContent = "";
    const select = el<HTMLSelectElement>("bet");
    select.innerHTML = "";
    for (const bet of betOptions(info.betInfo, info.currency)) {
        const o = document.createElement("option");
        o.value = String(bet);
        o.textContent = money(bet);
        select.appendChild(o);
    }
    drawChoices();
    await checkFree();
    await showReelSet("");
    drawBalance();
    drawStats();
    drawFree();
    updateBuyLabel();
    notice(`Logged in as ${s.uid}.`);
}

// Reads the free-game state: a pending choice shows the trigger screens and the choices.
async function checkFree(): Promise<void> {
    const free = await client.getFreeInfo();
    state.choicePending = free.status === 1;
    drawTriggers(free.status > 0 && free.spinList.length > 0 ? parseScreens(free.spinList) : []);
}

async function spinOnce(): Promise<void> {
    const before = state.balance;
    const wasFree = state.freeLeft > 0;
    const ret = await client.spin(selectedBet());
    // A played spin takes the first forced outcome, if any.
    state.forcedLeft = Math.max(0, state.forcedLeft - 1);
    drawForce();
    const screens = ret.spinList.length > 0 ? parseScreens(ret.spinList) : [];
    if (screens.length === 0) {
        throw new Error("spin: the reply has no screen");
    }
    const screen = screens[0];
    const win = state.game ? round9(screen.winGold / state.game.baseBet) : 0;
    state.balance = ret.balance;
    state.freeLeft = ret.free;
    const cost = round9(before + win - ret.balance);
    state.rounds.push({ cost, win, balance: ret.balance });
    if (state.bought > 0 && cost > selectedBet()) {
        state.bought--;
        el("buy-status").textContent = `the purchase was paid by spin ${ret.OrderID} (${money(cost)})`;
    }
    if (screen.isFree) {
        state.freeTotal = round9(state.freeTotal + win);
    } else if (screen.isScatter) {
        state.freeTotal = win;
    }
    drawWindow(el("window"), screen, true);
    drawGroups(screen);
    show("round-win", win);
    const kind = screen.isFree ? "free spin" : "spin";
    const extras = [screen.isScatter ? "free game triggered" : "", screen.isFu ? "fu prize" : ""].filter(Boolean);
    el("round-info").textContent = `${kind} ${ret.OrderID}${extras.length ? " · " + extras.join(", ") : ""}`;
    if (screen.isScatter || (wasFree && ret.free === 0)) {
        await checkFree();
    }
    drawBalance();
    drawFree();
    drawStats();
    updateBuyLabel();
}

async function choose(n: number): Promise<void> {
    await client.playerSelect(n);
    const info = await client.getInfo();
    state.freeLeft = toNumber(info.freeSpCount);
    state.balance = info.balance;
    state.lastChoice = n;
    await checkFree();
    drawBalance();
    drawFree();
    drawStats();
    notice(`Choice ${n}: ${state.freeLeft} free spins.`);
}

function updateBuyLabel(): void {
    const bet = selectedBet() || 0;
    el("buy").textContent = `Buy a free game (${state.buyBonus} × bet = ${money(state.buyBonus * bet)})`;
}

async function buy(): Promise<void> {
    const bet = selectedBet();
    const ret = await client.buyFree(bet, state.buyBonus);
    const count = toNumber(ret.count);
    const accepted = count > state.bought && ret.bet === bet;
    state.bought = count;
    el("buy-status").textContent = accepted
        ? `${count} bought, paid by the next spin at bet ${money(bet)}`
        : `refused: ${await refusal(ret, bet)}`;
}

// Why the server refused a purchase. Its reply says only that nothing changed (the stored bet and
// count as they were, its own price factor), so the player's state is read again and held
// against the server's rules: no purchase while a free-game choice is pending or free spins are
// left, and the price must be covered by the play balance or by the free-game winnings alone.
async function refusal(ret: { buyBonus: number }, bet: number): Promise<string> {
    if (ret.buyBonus !== state.buyBonus) {
        state.buyBonus = ret.buyBonus;
        updateBuyLabel();
        return `the server's price is ${ret.buyBonus} × bet; the button now offers that`;
    }
    const info = await client.getInfo();
    state.balance = info.balance;
    state.freeLeft = toNumber(info.freeSpCount);
    await checkFree();
    drawBalance();
    drawFree();
    const price = round9(state.buyBonus * bet);
    if (state.choicePending) {
        return "a free game is waiting for its choice; take it and play the free spins first";
    }
    if (state.freeLeft > 0) {
        return `a free game is running (${state.freeLeft} free spins left); buy when it is over`;
    }
    if (state.balance < price) {
        return `the balance ${money(state.balance)} does not cover the price ${money(price)}`;
    }
    return `the price ${money(price)} is more than the play balance and more than the free-game winnings (each must cover it alone)`;
}

async function autoplay(): Promise<void> {
    const count = Math.max(1, Math.min(1000, Number(el<HTMLInputElement>("auto-count").value) || 1));
    state.autoLeft = count;
    refreshControls();
    while (state.autoLeft > 0) {
        const ok = await act("play", spinOnce);
        state.autoLeft = ok && !state.choicePending ? state.autoLeft - 1 : 0;
        refreshControls();
        // Lets the page draw between spins.
        await new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));
    }
    state.autoLeft = 0;
    refreshControls();
}

// ---- development controls

async function force(req: dev.ForceReq.$Properties): Promise<void> {
    const ret = await client.dev.force(req);
    const how = ret.exact ? "exact" : `sampled over ${ret.samples} spins`;
    const parts = [
        req.scenario ? `probability per spin ${ret.probability.toPrecision(4)} (1 in ${(1 / ret.probability).toFixed(1)}, ${how})` : "",
        `stops [${ret.stops.join(", ")}] on reel set ${ret.reelSet}`,
        ret.fuPrize ? `fu prize ${ret.fuPrize}` : "",
        // Wild multipliers are drawn in free spins only (reel sets 1 to 5).
        ret.reelSet > 0 && ret.wildMul ? `wild × ${ret.wildMul}` : "",
    ];
    state.forcedLeft = ret.queued;
    state.forceDetail = parts.filter(Boolean).join(" · ");
    drawForce();
}

// The queue's length and the latest force's figures while forced outcomes wait; nothing once
// they are played.
function drawForce(): void {
    el("force-result").textContent = state.forcedLeft > 0 ? `queued ${state.forcedLeft} · ${state.forceDetail}` : "";
}

// The armed faults while they last: how many requests they still apply to, and "waiting" while
// a reply is held back by a delay.
function drawFault(): void {
    const parts = [
        state.faultWaiting > 0 && state.faultDelay ? "waiting for a delayed reply" : "",
        state.faultsLeft > 0 ? `armed for ${state.faultsLeft} requests` : "",
    ];
    el("fault-result").textContent = parts.filter(Boolean).join(" · ");
}

function optionalNumber(id: string): number | undefined {
    const v = el<HTMLInputElement>(id).value;
    return v === "" ? undefined : Number(v);
}

async function forceScenario(): Promise<void> {
    const scenario = el<HTMLSelectElement>("scenario").value;
    await force({
        scenario,
        minWinBets: scenario === "bigwin" ? Number(el<HTMLInputElement>("min-win").value) : 0,
        wildMul: optionalNumber("wild-mul"),
    });
}

async function forceStops(): Promise<void> {
    const stops = Array.from(document.querySelectorAll<HTMLInputElement>("input.stop")).map((i) => Number(i.value));
    await force({ stops, fuPrize: optionalNumber("fu-prize"), wildMul: optionalNumber("wild-mul") });
}

async function setBalance(): Promise<void> {
    const ret = await client.dev.setBalance(Number(el<HTMLInputElement>("dev-balance").value));
    state.balance = ret.balance;
    drawBalance();
    notice(`Balance set: ${money(ret.balance)}.`);
}

async function resetPlayer(): Promise<void> {
    const ret = await client.dev.reset();
    // A new record: the session's figures start again from it.
    state.balance = ret.balance;
    state.startBalance = ret.balance;
    state.rounds = [];
    state.bought = 0;
    state.freeLeft = 0;
    state.freeTotal = 0;
    state.lastChoice = 0;
    state.forcedLeft = 0; // a reset clears the queue; armed faults stay
    drawForce();
    el("buy-status").textContent = "";
    await checkFree();
    await showReelSet("");
    drawBalance();
    drawFree();
    drawStats();
    notice(`Player reset: balance ${money(ret.balance)}.`);
}

// Asks for the player's reel set (moving the player first when name is set) and shows it with
// the loaded sets to choose from.
async function showReelSet(name: string): Promise<void> {
    const ret = await client.dev.reelSet(name);
    state.reelSet = ret.name;
    const select = el<HTMLSelectElement>("reel-set-choice");
    select.innerHTML = "";
    for (const loaded of ret.loaded ?? []) {
        const o = document.createElement("option");
        o.value = loaded;
        o.textContent = loaded;
        o.selected = loaded === ret.name;
        select.appendChild(o);
    }
    drawStats();
}

async function useReelSet(): Promise<void> {
    await showReelSet(el<HTMLSelectElement>("reel-set-choice").value);
    notice(`Reel set: ${state.reelSet}.`);
}

async function armFault(): Promise<void> {
    const num = (id: string) => Number(el<HTMLInputElement>(id).value) || 0;
    const req = {
        delayMs: num("fault-delay"),
        jitterMs: num("fault-jitter"),
        error: el<HTMLSelectElement>("fault-error").value,
        dropAfterBooking: el<HTMLInputElement>("fault-drop").checked,
        count: num("fault-count"),
    };
    const ret = await client.dev.fault(req);
    state.faultsLeft = ret.armed;
    state.faultDelay = req.delayMs + req.jitterMs > 0;
    drawFault();
}

async function loadHistory(): Promise<void> {
    const ret = await client.dev.history();
    const body = el("history-rows");
    body.innerHTML = "";
    for (const round of ret.rounds ?? []) {
        const tr = document.createElement("tr");
        tr.dataset.testid = "history-row";
        const cells = [
            (round.time ?? "").replace("T", " ").replace("Z", ""),
            round.orderId ?? "",
            amount(round.bet ?? 0),
            amount(round.cost ?? 0),
            amount(round.win ?? 0),
            amount(round.balanceAfter ?? 0),
            String(round.freeSpinsLeft ?? 0),
            round.forced ? "yes" : "",
        ];
        for (const text of cells) {
            const td = document.createElement("td");
            td.textContent = text;
            tr.appendChild(td);
        }
        tr.addEventListener("click", () => {
            body.querySelectorAll("tr").forEach((row) => row.classList.remove("picked"));
            tr.classList.add("picked");
            try {
                const screens = parseScreens(round.spinList ?? "");
                drawWindow(el("history-window"), screens[0] ?? null, false);
                el("history-title").textContent = `Round ${round.orderId ?? ""}: win ${money(round.win ?? 0)}`;
            } catch (e) {
                actionError("history", `history: the round's spin list cannot be read (${String(e)})`);
            }
        });
        body.appendChild(tr);
    }
    el("history-caption").textContent = `Amounts in ${state.currency}, newest first.`;
    notice(`History: ${(ret.rounds ?? []).length} rounds.`);
}

// ---- wiring

// A button's failures show at #error-SLOT; data-errors names the slot for tests and tools.
function on(id: string, slot: string, what: () => Promise<void>): void {
    el(id).dataset.errors = slot;
    el(id).addEventListener("click", () => void act(slot, what));
}

function start(): void {
    document.body.dataset.busy = "false";
    drawWindow(el("window"), null, true);
    drawChoices();
    drawStats();
    on("login", "login", login);
    on("spin", "play", spinOnce);
    on("buy", "buy", buy);
    on("force-trigger", "force", () => force({ scenario: "trigger" }));
    on("force-scenario", "force", forceScenario);
    on("force-stops", "force", forceStops);
    on("set-balance", "player", setBalance);
    on("reset", "player", resetPlayer);
    on("reel-set-use", "reelset", useReelSet);
    on("fault-arm", "fault", armFault);
    on("history-load", "history", loadHistory);
    el("auto-start").dataset.errors = "play";
    el("auto-start").addEventListener("click", () => void autoplay());
    el("auto-stop").addEventListener("click", () => {
        state.autoLeft = 0;
        refreshControls();
    });
    el("bet").addEventListener("change", updateBuyLabel);
    el("error-close").addEventListener("click", () => {
        el("error").hidden = true;
    });
    client.on("sessionExpired", () => notice("The session expired: log in again."));
    window.addEventListener("unhandledrejection", (e) => showError(`unexpected: ${String(e.reason)}`));
    refreshControls();
}

start();
