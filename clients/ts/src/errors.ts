// The one error type of the client: every failed call rejects with an ApiError naming the route
// and how it failed, so a caller can show it, log in again or try later.

/**
 * How a call failed:
 * - "reply": the server answered with an err key (err holds it; "server.dlgq" is a failed token
 *   check, in practice an expired session);
 * - "http": a status other than 200 (status holds it, the message the start of the body);
 * - "empty": an empty reply where the route answers a message (a refused request: no uid, a
 *   wrong or expired token, another game type, or a fault);
 * - "undecodable": a body that is not the route's reply message;
 * - "network": no reply, the connection failed or dropped (after the retries, for the calls that
 *   retry);
 * - "timeout": no reply within the client's timeout.
 */
export type ErrorKind = "reply" | "http" | "empty" | "undecodable" | "network" | "timeout";

/** The err key of a failed token check. */
export const SessionExpiredErr = "server.dlgq";

export class ApiError extends Error {
    readonly route: string;
    readonly kind: ErrorKind;
    /** The reply's err key for kind "reply", else "". */
    readonly err: string;
    /** The HTTP status for kinds "http", "empty" and "undecodable", else 0. */
    readonly status: number;

    constructor(route: string, kind: ErrorKind, detail: string, fields: { err?: string; status?: number } = {}) {
        super(`${route}: ${detail}`);
        this.name = "ApiError";
        this.route = route;
        this.kind = kind;
        this.err = fields.err ?? "";
        this.status = fields.status ?? 0;
    }

    /** True when the server refused the player's token: log in again. */
    get sessionExpired(): boolean {
        return this.err === SessionExpiredErr;
    }
}
