// A client of the KZ4 server: one POST per call, protobuf both ways, with the player's headers.
// Spins, purchases and free-game choices carry an Idempotency-Key, fresh for each action and the
// same on every retry of it, so a retry after a dropped connection never books an action twice.
import { auth2, dev, slot } from "./proto.js";
import { ApiError, SessionExpiredErr } from "./errors.js";

export interface Session {
    uid: string;
    token: string;
}

export type FetchFunction = (url: string, init: RequestInit) => Promise<Response>;

export interface ClientOptions {
    /**
     * Where the server is, e.g. "http://127.0.0.1:8080"; "" (the default) calls paths on the
     * page's own origin. A page on another origin needs the server's KZ4.Server.CorsOrigins.
     */
    baseUrl?: string;
    /**
     * Further attempts after a network failure (no reply: the connection failed or dropped).
     * A reply, whatever it says, is never retried; nor is a timeout, /kz4/dev/force or replay.
     */
    retries?: number;
    /** Wait before the first retry, doubled for each further one. */
    retryDelayMs?: number;
    /** Per attempt; a development delay fault may hold a reply back for up to 30 s. */
    timeoutMs?: number;
    gameType?: string;
    /** Another fetch (a test's recorder, a runtime without a global fetch). */
    fetch?: FetchFunction;
}

export interface ActionOptions {
    /**
     * The action's Idempotency-Key (at most 64 characters); by default a fresh random one. Give
     * the same key again to repeat an action whose outcome was lost, e.g. across a page reload.
     */
    idempotencyKey?: string;
}

export interface SessionExpiredEvent {
    route: string;
}

export interface ClientEvents {
    /**
     * A reply's err was server.dlgq: the token check failed, in practice because the session
     * expired (a record idle for 300 s is dropped). Log in again.
     */
    sessionExpired: SessionExpiredEvent;
}

/** What /kz4/dev/version answers. */
export interface VersionInfo {
    version: string;
    commit: string;
    schemaSha256: string;
}

/** The static side of a generated message class. */
interface MessageType<P, R> {
    encode(message: P): { finish(): Uint8Array };
    decode(reader: Uint8Array): R;
}

interface Call<P, R> {
    path: string;
    reqType: MessageType<P, unknown>;
    retType: MessageType<unknown, R>;
    req: P;
    withSession: boolean;
    /** An empty body is the reply with every field at its default. */
    allowEmpty: boolean;
    retry: boolean;
    idempotencyKey?: string;
}

const defaultGameType = "KZ4";

/**
 * 128 random bits as 32 hex digits. getRandomValues, unlike randomUUID, is there on pages served
 * over plain http from a LAN address too.
 */
export function newIdempotencyKey(): string {
    const bytes = new Uint8Array(16);
    globalThis.crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** int64 fields decode to a number or a Long, depending on what the runtime has. */
export function toNumber(v: number | { toNumber(): number } | null | undefined): number {
    if (v === null || v === undefined) {
        return 0;
    }
    return typeof v === "number" ? v : v.toNumber();
}

/** The reply's err key raised as an ApiError. */
function check<R extends { err?: string | null }>(path: string, ret: R): R {
    if (ret.err) {
        throw new ApiError(path, "reply", ret.err, { err: ret.err });
    }
    return ret;
}

export class Kz4Client {
    /** The logged-in player; set by login, or by the caller to resume a session. */
    session: Session | null = null;
    readonly baseUrl: string;
    readonly retries: number;
    readonly retryDelayMs: number;
    readonly timeoutMs: number;
    readonly gameType: string;
    /** The development controls (KZ4.Dev.Enable on the server; otherwise their paths are 404). */
    readonly dev: DevControls;
    private readonly fetchFn: FetchFunction;
    private readonly listeners = new Map<keyof ClientEvents, Set<(e: never) => void>>();

    constructor(options: ClientOptions = {}) {
        this.baseUrl = (options.baseUrl ?? "").replace(/\/+$/, "");
        this.retries = Math.max(0, options.retries ?? 2);
        this.retryDelayMs = Math.max(0, options.retryDelayMs ?? 100);
        this.timeoutMs = options.timeoutMs ?? 40_000;
        this.gameType = options.gameType ?? defaultGameType;
        // Called as a plain function: a browser's fetch refuses to run as another object's method.
        this.fetchFn = options.fetch ?? ((url, init) => fetch(url, init));
        this.dev = new DevControls(this);
    }

    /** Adds a listener; returns the function that removes it. */
    on<K extends keyof ClientEvents>(event: K, listener: (e: ClientEvents[K]) => void): () => void {
        let set = this.listeners.get(event);
        if (!set) {
            set = new Set();
            this.listeners.set(event, set);
        }
        set.add(listener as (e: never) => void);
        return () => set?.delete(listener as (e: never) => void);
    }

    /** Guest login: a new player with the starting credit. Keeps and returns the session. */
    async login(): Promise<Session> {
        const path = "/auth/auth";
        const ret = await this.post({
            path,
            reqType: auth2.AuthReq,
            retType: auth2.AuthRet,
            req: { gametype: this.gameType },
            withSession: false,
            allowEmpty: false,
            retry: true,
        });
        if (!ret.token || !ret.user?.uid) {
            throw new ApiError(path, "reply", `no uid or token in the reply ${ret.errCode}`.trim(), { err: ret.errCode });
        }
        this.session = { uid: ret.user.uid, token: ret.token };
        return this.session;
    }

    /** Balance, bet, free spins left, the bet table and the spin record. */
    getInfo(): Promise<slot.GetInfoRet> {
        return this.game("/kz4/slot/getInfo", slot.GetInfoReq, slot.GetInfoRet, {}, false);
    }

    /**
     * The free-game trigger screens; status 1 while a choice is pending. Every field at its
     * default while no free-game choice is pending or made.
     */
    getFreeInfo(): Promise<slot.GetFreeInfoRet> {
        return this.game("/kz4/slot/getFreeInfo", slot.GetFreeInfoReq, slot.GetFreeInfoRet, {}, true);
    }

    heart(): Promise<slot.HeartRet> {
        return this.game("/kz4/slot/heart", slot.HeartReq, slot.HeartRet, {}, true);
    }

    /**
     * One spin at bet (a free spin or a bought series' spin plays at the stored bet). The err
     * keys server.bz (balance too low), server.busy and server.dlgq reject.
     */
    async spin(bet: number, options: ActionOptions = {}): Promise<slot.SpinRet> {
        const path = "/kz4/slot/spin";
        return check(path, await this.action(path, slot.SpinReq, slot.SpinRet, { bet }, false, options));
    }

    /** Takes free-game choice 1 to 5; "no free mode" rejects when none is pending. */
    async playerSelect(choice: number, options: ActionOptions = {}): Promise<slot.PlayerSelectRet> {
        const path = "/kz4/slot/playerSelect";
        const req = { select: choice };
        return check(path, await this.action(path, slot.PlayerSelectReq, slot.PlayerSelectRet, req, false, options));
    }

    /**
     * Registers count bought free-game series at bet, each paid (buyBonus × bet) by the next
     * spin. The reply carries the player's stored bet and bought count and the server's
     * buyBonus; a refused purchase (balance too low, a free game pending or running, another
     * buyBonus) leaves both as they were and sets no err.
     */
    buyFree(bet: number, buyBonus = 20, count = 1, options: ActionOptions = {}): Promise<slot.BuyFreeRet> {
        const req = { bet, count, buyBonus };
        return this.action("/kz4/slot/buyFree", slot.BuyFreeReq, slot.BuyFreeRet, req, false, options);
    }

    /** The server's version, commit and schema digest (GET /kz4/dev/version). */
    async version(): Promise<VersionInfo> {
        const path = "/kz4/dev/version";
        const res = await this.send(path, { method: "GET" }, true);
        const text = new TextDecoder().decode(res.body);
        if (res.status !== 200) {
            throw new ApiError(path, "http", `HTTP ${res.status} ${text.slice(0, 200)}`, { status: res.status });
        }
        try {
            return JSON.parse(text) as VersionInfo;
        } catch {
            throw new ApiError(path, "undecodable", `not JSON: ${text.slice(0, 200)}`, { status: res.status });
        }
    }

    private game<P, R>(path: string, reqType: MessageType<P, unknown>, retType: MessageType<unknown, R>, req: P, allowEmpty: boolean): Promise<R> {
        return this.post({ path, reqType, retType, req, withSession: true, allowEmpty, retry: true });
    }

    private action<P, R>(
        path: string,
        reqType: MessageType<P, unknown>,
        retType: MessageType<unknown, R>,
        req: P,
        allowEmpty: boolean,
        options: ActionOptions,
    ): Promise<R> {
        const idempotencyKey = options.idempotencyKey ?? newIdempotencyKey();
        return this.post({ path, reqType, retType, req, withSession: true, allowEmpty, retry: true, idempotencyKey });
    }

    /** @internal */
    async post<P, R>(call: Call<P, R>): Promise<R> {
        const headers: Record<string, string> = { "Content-Type": "application/x-protobuf" };
        if (call.withSession) {
            if (!this.session) {
                throw new ApiError(call.path, "reply", "log in first");
            }
            headers.uid = this.session.uid;
            headers.gt = this.gameType;
            headers.token = this.session.token;
        }
        if (call.idempotencyKey !== undefined) {
            headers["Idempotency-Key"] = call.idempotencyKey;
        }
        const body = call.reqType.encode(call.req).finish();
        const res = await this.send(call.path, { method: "POST", headers, body: body as BodyInit }, call.retry);
        if (res.status !== 200) {
            const text = new TextDecoder().decode(res.body).slice(0, 200);
            throw new ApiError(call.path, "http", `HTTP ${res.status} ${text}`.trim(), { status: res.status });
        }
        if (res.body.length === 0 && !call.allowEmpty) {
            throw new ApiError(
                call.path,
                "empty",
                "empty reply (the server refused the request: no or a wrong token, or a fault)",
                { status: res.status },
            );
        }
        let ret: R;
        try {
            ret = call.retType.decode(res.body);
        } catch (e) {
            throw new ApiError(call.path, "undecodable", `undecodable reply (${describe(e)})`, { status: res.status });
        }
        if ((ret as { err?: unknown }).err === SessionExpiredErr) {
            this.emit("sessionExpired", { route: call.path });
        }
        return ret;
    }

    /**
     * One request, again after a network failure when retry is set; the same init (and so the
     * same Idempotency-Key) every time.
     */
    private async send(path: string, init: RequestInit, retry: boolean): Promise<{ status: number; body: Uint8Array }> {
        const attempts = retry ? this.retries + 1 : 1;
        for (let attempt = 1; ; attempt++) {
            const abort = new AbortController();
            const timer = setTimeout(() => abort.abort(), this.timeoutMs);
            try {
                const res = await this.fetchFn(this.baseUrl + path, { ...init, signal: abort.signal });
                return { status: res.status, body: new Uint8Array(await res.arrayBuffer()) };
            } catch (e) {
                if (abort.signal.aborted) {
                    throw new ApiError(path, "timeout", `no reply within ${this.timeoutMs / 1000} s`);
                }
                if (attempt >= attempts) {
                    const tries = attempts > 1 ? ` after ${attempts} attempts` : "";
                    throw new ApiError(path, "network", `the connection failed or dropped${tries} (${describe(e)})`);
                }
            } finally {
                clearTimeout(timer);
            }
            await new Promise((resolve) => setTimeout(resolve, this.retryDelayMs * 2 ** (attempt - 1)));
        }
    }

    private emit<K extends keyof ClientEvents>(event: K, e: ClientEvents[K]): void {
        for (const listener of this.listeners.get(event) ?? []) {
            (listener as (e: ClientEvents[K]) => void)(e);
        }
    }
}

/**
 * The /kz4/dev/ routes. A reply's err is a refusal (rejects); an empty reply is a success with
 * every field at its default.
 */
export class DevControls {
    constructor(private readonly client: Kz4Client) {}

    /**
     * Queues a forced outcome for the next spin: exact stops, or a scenario (trigger, fu, wild,
     * bigwin, nowin). Never retried: a lost reply may still have queued it.
     */
    async force(req: dev.ForceReq.$Properties): Promise<dev.ForceRet> {
        return this.call("/kz4/dev/force", dev.ForceReq, dev.ForceRet, req, false);
    }

    /** Sets the balance; the reply's balance is what the player now has. */
    setBalance(balance: number): Promise<dev.BalanceRet> {
        return this.call("/kz4/dev/balance", dev.BalanceReq, dev.BalanceRet, { balance });
    }

    /** A fresh record under the same uid and token; armed faults stay armed. */
    reset(): Promise<dev.ResetRet> {
        return this.call("/kz4/dev/reset", dev.ResetReq, dev.ResetRet, {});
    }

    /** The last 50 rounds, newest first. */
    history(): Promise<dev.HistoryRet> {
        return this.call("/kz4/dev/history", dev.HistoryReq, dev.HistoryRet, {});
    }

    /** Arms faults for the player's next count game requests (replacing the armed ones). */
    fault(req: dev.FaultReq.$Properties): Promise<dev.FaultRet> {
        return this.call("/kz4/dev/fault", dev.FaultReq, dev.FaultRet, req);
    }

    /**
     * Queues a history round's exact draws for the player's next spin of the same kind. Never
     * retried, as force.
     */
    replay(orderId: string): Promise<dev.ReplayRet> {
        return this.call("/kz4/dev/replay", dev.ReplayReq, dev.ReplayRet, { orderId }, false);
    }

    /** Puts the player on another loaded reel set until a reset; "" only reports the player's set. */
    reelSet(name = ""): Promise<dev.ReelSetRet> {
        return this.call("/kz4/dev/reelset", dev.ReelSetReq, dev.ReelSetRet, { name });
    }

    private async call<P, R extends { err?: string | null }>(
        path: string,
        reqType: MessageType<P, unknown>,
        retType: MessageType<unknown, R>,
        req: P,
        retry = true,
    ): Promise<R> {
        const ret = await this.client.post({ path, reqType, retType, req, withSession: true, allowEmpty: true, retry });
        return check(path, ret);
    }
}

function describe(e: unknown): string {
    if (e instanceof Error) {
        // Node's fetch puts the socket's error in cause.
        const cause = (e as { cause?: unknown }).cause;
        return cause instanceof Error ? `${e.message}: ${cause.message}` : e.message;
    }
    return String(e);
}
