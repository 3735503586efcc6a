// @kz4/client: typed calls to the KZ4 server's game routes and development controls.
export { Kz4Client, DevControls, newIdempotencyKey, toNumber } from "./client.js";
export type {
    ActionOptions,
    ClientEvents,
    ClientOptions,
    FetchFunction,
    Session,
    SessionExpiredEvent,
    VersionInfo,
} from "./client.js";
export { ApiError, SessionExpiredErr } from "./errors.js";
export type { ErrorKind } from "./errors.js";
// The generated messages, for their types and for callers that encode or decode themselves.
export { auth2, dev, slot } from "./proto.js";
