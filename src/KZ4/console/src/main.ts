// The console page: guest login, play, the free game, the session chart and the development
// controls. Each action runs through `act`, which keeps one request at a time, shows any failure
// in the error banner and always gives the buttons back.
import * as api from "./api";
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

function money(x: number): string {
    return round9(x).toLocaleString("en-US", { maximumFractionDigits: 4 });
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
    session: null as api.Session | null,
    game: null as GameInfo | null,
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
};

// ---- feedback

function showError(text: string): void {
    el("error-text").textContent = text;
    el("error").hidden = false;
}

function notice(text: string): void {
    el("notice").textContent = text;
}

// Runs one action: one at a time, failures shown, controls always restored.
async function act(what: () => Promise<void>): Promise<boolean> {
    if (state.busy) {
        return false;
    }
    state.busy = true;
    document.body.dataset.busy = "true";
    refreshControls();
    try {
        await what();
        return true;
    } catch (e) {
        showError(e instanceof Error ? e.message : String(e));
        return false;
    } finally {
        state.busy = false;
        document.body.dataset.busy = "false";
        refreshControls();
    }
}

function refreshControls(): void {
    const ready = state.session !== null && !state.busy;
    const ids = ["bet", "buy", "force-trigger", "force-scenario", "force-stops", "set-balance", "reset", "reel-set-use", "fault-arm", "history-load"];
    for (const id of ids) {
        (el(id) as HTMLButtonElement).disabled = !ready;
    }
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
            cell.innerHTML = id === undefined ? "" : tileSvg(id);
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
        b.addEventListener("click", () => void act(() => choose(n)));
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

function session(): api.Session {
    if (!state.session) {
        throw new api.ApiError("log in first");
    }
    return state.session;
}

function selectedBet(): number {
    return Number((el("bet") as HTMLSelectElement).value);
}

async function loadGame(): Promise<void> {
    const res = await fetch("game.json");
    if (!res.ok) {
        throw new api.ApiError(`game.json: HTTP ${res.status}`);
    }
    const text = await res.text();
    if (!text) {
        throw new api.ApiError("game.json: empty reply");
    }
    state.game = JSON.parse(text) as GameInfo;
}

async function login(): Promise<void> {
    state.session = null;
    if (!state.game) {
        await loadGame();
    }
    const s = await api.login();
    state.session = s;
    el("who").textContent = `uid ${s.uid}`;
    const info = await api.getInfo(s);
    state.balance = info.balance;
    state.startBalance = info.balance;
    state.rounds = [];
    state.buyBonus = info.buyBonus || 20;
    state.freeLeft = api.toNumber(info.freeSpCount);
    state.freeTotal = 0;
    // A free game already running keeps the choice it was started with.
    state.lastChoice = state.freeLeft > 0 ? info.select : 0;
    state.bought = 0;
    el("buy-status").textContent = "";
    const select = el<HTMLSelectElement>("bet");
    select.innerHTML = "";
    for (const bet of betOptions(info.betInfo, info.currency)) {
        const o = document.createElement("option");
        o.value = String(bet);
        o.textContent = `${money(bet)} ${info.currency}`;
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
    const free = await api.getFreeInfo(session());
    state.choicePending = free.status === 1;
    drawTriggers(free.status > 0 && free.spinList.length > 0 ? parseScreens(free.spinList) : []);
}

async function spinOnce(): Promise<void> {
    const s = session();
    const before = state.balance;
    const wasFree = state.freeLeft > 0;
    const ret = await api.spin(s, selectedBet());
    const screens = ret.spinList.length > 0 ? parseScreens(ret.spinList) : [];
    if (screens.length === 0) {
        throw new api.ApiError("spin: the reply has no screen");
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
    const s = session();
    await api.playerSelect(s, n);
    const info = await api.getInfo(s);
    state.freeLeft = api.toNumber(info.freeSpCount);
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
    const ret = await api.buyFree(session(), bet, state.buyBonus);
    const count = api.toNumber(ret.count);
    const accepted = count > state.bought && ret.bet === bet;
    state.bought = count;
    el("buy-status").textContent = accepted
        ? `${count} bought, paid by the next spin at bet ${money(bet)}`
        : "refused: the balance does not cover the price";
}

async function autoplay(): Promise<void> {
    const count = Math.max(1, Math.min(1000, Number(el<HTMLInputElement>("auto-count").value) || 1));
    state.autoLeft = count;
    refreshControls();
    while (state.autoLeft > 0) {
        const ok = await act(spinOnce);
        state.autoLeft = ok && !state.choicePending ? state.autoLeft - 1 : 0;
        refreshControls();
        // Lets the page draw between spins.
        await new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));
    }
    state.autoLeft = 0;
    refreshControls();
}

// ---- development controls

async function force(req: Parameters<typeof api.force>[1]): Promise<void> {
    const ret = await api.force(session(), req);
    const how = ret.exact ? "exact" : `sampled over ${ret.samples} spins`;
    const parts = [
        `queued ${ret.queued}`,
        req.scenario ? `probability per spin ${ret.probability.toPrecision(4)} (1 in ${(1 / ret.probability).toFixed(1)}, ${how})` : "",
        `stops [${ret.stops.join(", ")}] on reel set ${ret.reelSet}`,
        ret.fuPrize ? `fu prize ${ret.fuPrize}` : "",
        // Wild multipliers are drawn in free spins only (reel sets 1 to 5).
        ret.reelSet > 0 && ret.wildMul ? `wild × ${ret.wildMul}` : "",
    ];
    el("force-result").textContent = parts.filter(Boolean).join(" · ");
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
    const ret = await api.setBalance(session(), Number(el<HTMLInputElement>("dev-balance").value));
    state.balance = ret.balance;
    drawBalance();
    notice(`Balance set: ${money(ret.balance)}.`);
}

async function resetPlayer(): Promise<void> {
    const ret = await api.reset(session());
    // A new record: the session's figures start again from it.
    state.balance = ret.balance;
    state.startBalance = ret.balance;
    state.rounds = [];
    state.bought = 0;
    state.freeLeft = 0;
    state.freeTotal = 0;
    state.lastChoice = 0;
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
    const ret = await api.reelSet(session(), name);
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
    const ret = await api.fault(session(), {
        delayMs: num("fault-delay"),
        jitterMs: num("fault-jitter"),
        error: el<HTMLSelectElement>("fault-error").value,
        dropAfterBooking: el<HTMLInputElement>("fault-drop").checked,
        count: num("fault-count"),
    });
    el("fault-result").textContent = `armed for ${ret.armed} requests`;
}

async function loadHistory(): Promise<void> {
    const ret = await api.history(session());
    const body = el("history-rows");
    body.innerHTML = "";
    for (const round of ret.rounds ?? []) {
        const tr = document.createElement("tr");
        tr.dataset.testid = "history-row";
        const cells = [
            (round.time ?? "").replace("T", " ").replace("Z", ""),
            round.orderId ?? "",
            money(round.bet ?? 0),
            money(round.cost ?? 0),
            money(round.win ?? 0),
            money(round.balanceAfter ?? 0),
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
                showError(`history: the round's spin list cannot be read (${String(e)})`);
            }
        });
        body.appendChild(tr);
    }
    notice(`History: ${(ret.rounds ?? []).length} rounds.`);
}

// ---- wiring

function on(id: string, what: () => Promise<void>): void {
    el(id).addEventListener("click", () => void act(what));
}

function start(): void {
    document.body.dataset.busy = "false";
    drawWindow(el("window"), null, true);
    drawChoices();
    drawStats();
    on("login", login);
    on("spin", spinOnce);
    on("buy", buy);
    on("force-trigger", () => force({ scenario: "trigger" }));
    on("force-scenario", forceScenario);
    on("force-stops", forceStops);
    on("set-balance", setBalance);
    on("reset", resetPlayer);
    on("reel-set-use", useReelSet);
    on("fault-arm", armFault);
    on("history-load", loadHistory);
    el("auto-start").addEventListener("click", () => void autoplay());
    el("auto-stop").addEventListener("click", () => {
        state.autoLeft = 0;
        refreshControls();
    });
    el("bet").addEventListener("change", updateBuyLabel);
    el("error-close").addEventListener("click", () => {
        el("error").hidden = true;
    });
    window.addEventListener("unhandledrejection", (e) => showError(`unexpected: ${String(e.reason)}`));
    refreshControls();
}

start();
