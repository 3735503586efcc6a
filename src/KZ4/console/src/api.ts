// The console's side of the wire: one POST per request, protobuf both ways, with the player's
// headers. Every failure becomes an ApiError whose text says what happened, so the page can show
// it and carry on.
import { auth2, dev, slot } from "@gen/proto";

export class ApiError extends Error {}

export interface Session {
    uid: string;
    token: string;
}

// The static side of a generated message class, as far as the console needs it.
interface MessageType<P, R> {
    encode(message: P): { finish(): Uint8Array };
    decode(reader: Uint8Array): R;
}

const gameType = "KZ4";
// A development fault may hold a reply back for up to 30 s; past this the request is given up.
const timeoutMs = 40_000;

// int64 fields decode to a number or a Long, depending on what the runtime has.
export function toNumber(v: number | { toNumber(): number } | null | undefined): number {
    if (v === null || v === undefined) {
        return 0;
    }
    return typeof v === "number" ? v : v.toNumber();
}

async function post<P, R>(
    path: string,
    session: Session | null,
    reqType: MessageType<P, unknown>,
    retType: MessageType<unknown, R>,
    req: P,
    allowEmpty: boolean,
): Promise<R> {
    const headers: Record<string, string> = { "Content-Type": "application/x-protobuf" };
    if (session) {
        headers.uid = session.uid;
        headers.gt = gameType;
        headers.token = session.token;
    }
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    let res: Response;
    let body: Uint8Array;
    try {
        res = await fetch(path, {
            method: "POST",
            headers,
            body: reqType.encode(req).finish() as BodyInit,
            signal: abort.signal,
        });
        body = new Uint8Array(await res.arrayBuffer());
    } catch (e) {
        const why = abort.signal.aborted ? `no reply within ${timeoutMs / 1000} s` : "the connection dropped";
        throw new ApiError(`${path}: ${why} (${e instanceof Error ? e.message : String(e)})`);
    } finally {
        clearTimeout(timer);
    }
    if (res.status !== 200) {
        const text = new TextDecoder().decode(body).slice(0, 200);
        throw new ApiError(`${path}: HTTP ${res.status} ${text}`);
    }
    if (body.length === 0 && !allowEmpty) {
        throw new ApiError(`${path}: empty reply (the server refused the request or failed)`);
    }
    try {
        return retType.decode(body);
    } catch (e) {
        throw new ApiError(`${path}: undecodable reply (${e instanceof Error ? e.message : String(e)})`);
    }
}

// Raises the reply's err key as an ApiError.
function check<R extends { err?: string | null }>(path: string, ret: R): R {
    if (ret.err) {
        throw new ApiError(`${path}: ${ret.err}`);
    }
    return ret;
}

export async function login(): Promise<Session> {
    const ret = await post("/auth/auth", null, auth2.AuthReq, auth2.AuthRet, { gametype: gameType }, false);
    if (!ret.token || !ret.user?.uid) {
        throw new ApiError(`/auth/auth: no uid or token in the reply ${ret.errCode ?? ""}`);
    }
    return { uid: ret.user.uid, token: ret.token };
}

export function getInfo(s: Session) {
    return post("/kz4/slot/getInfo", s, slot.GetInfoReq, slot.GetInfoRet, {}, false);
}

// Empty while no free-game choice is pending or made.
export function getFreeInfo(s: Session) {
    return post("/kz4/slot/getFreeInfo", s, slot.GetFreeInfoReq, slot.GetFreeInfoRet, {}, true);
}

export async function spin(s: Session, bet: number) {
    return check("spin", await post("/kz4/slot/spin", s, slot.SpinReq, slot.SpinRet, { bet }, false));
}

export async function playerSelect(s: Session, choice: number) {
    const ret = await post(
        "/kz4/slot/playerSelect",
        s,
        slot.PlayerSelectReq,
        slot.PlayerSelectRet,
        { select: choice },
        false,
    );
    return check("playerSelect", ret);
}

export function buyFree(s: Session, bet: number, buyBonus: number) {
    return post("/kz4/slot/buyFree", s, slot.BuyFreeReq, slot.BuyFreeRet, { bet, count: 1, buyBonus }, false);
}

// Development controls. A reply's err is a refusal; an empty reply is a success with every
// field at its default.
export async function force(s: Session, req: dev.ForceReq.$Properties) {
    return check("force", await post("/kz4/dev/force", s, dev.ForceReq, dev.ForceRet, req, true));
}

export async function setBalance(s: Session, balance: number) {
    return check("balance", await post("/kz4/dev/balance", s, dev.BalanceReq, dev.BalanceRet, { balance }, true));
}

export async function reset(s: Session) {
    return check("reset", await post("/kz4/dev/reset", s, dev.ResetReq, dev.ResetRet, {}, true));
}

export async function history(s: Session) {
    return check("history", await post("/kz4/dev/history", s, dev.HistoryReq, dev.HistoryRet, {}, true));
}

// Puts the player on another loaded reel set (until a reset); an empty name only reports it.
export async function reelSet(s: Session, name: string) {
    return check("reelset", await post("/kz4/dev/reelset", s, dev.ReelSetReq, dev.ReelSetRet, { name }, true));
}

export async function fault(s: Session, req: dev.FaultReq.$Properties) {
    return check("fault", await post("/kz4/dev/fault", s, dev.FaultReq, dev.FaultRet, req, true));
}
