/**
 * The page API of Zephlora 1.3.0: what a page of the home site finds in
 * `window` when it runs inside the Zephlora window.
 *
 * `ZPDesktop` and the three raw functions exist only in the top-level
 * document of the home site's origin opened by Zephlora; in any other
 * browser, frame or origin they are `undefined`, so check before use.
 *
 * Every function returns a promise. It resolves with the value given below
 * or rejects with a plain string: a short lower-case sentence without a
 * final full stop (for example `"no such download"`), never an `Error`
 * object. The promises of one document settle in any order; a call is never
 * answered twice.
 *
 * Use it from JavaScript with `/// <reference path="ZPDesktop.d.ts" />` and
 * `// @ts-check`, or list the file in a tsconfig's `files`.
 */

/** A value `JSON.stringify` keeps as it is. */
type ZPJson = string | number | boolean | null | ZPJson[] | { [key: string]: ZPJson };

/** A rejection reason: the program's message text. */
type ZPRejection = string;

/**
 * Streaming a torrent into the page's video player through a loopback HTTP
 * server while it downloads.
 */
interface ZPDesktopP2P {
  /**
   * Starts the streaming engine, once per process: a second call while it
   * runs gives the same address.
   *
   * @returns the engine's base URL, `http://127.0.0.1:<port>/<32 hex digits>`,
   * without a final slash. Under it:
   * - `<base>/stream?ih=<40 hex digits>&tr=<tracker URL>&idx=<file index>`
   *   serves one file of the torrent with byte ranges, for a `<video>`
   *   element (`tr` may repeat and is optional; without `idx`, or with one
   *   out of range, the largest video file). It may take up to 75 s to
   *   answer; errors are HTTP statuses with a plain-text body: 400 "bad info
   *   hash", 504 "no peers sent the torrent's details in time", 404 "no
   *   file", 507 "this device is almost out of storage", 503 "the engine has
   *   stopped".
   * - `<base>/status?ih=<40 hex digits>` answers a {@link ZPStreamStatus}
   *   at once, or 400.
   *
   * Both answer cross-origin to the home site, its subdomains and loopback
   * pages.
   *
   * Rejects with the reason the engine could not start (for example the
   * data folder's cache cannot be made: `"mkdir <path>: <reason>"`); a
   * later call tries again.
   */
  start(): Promise<string>;
  /**
   * Stops the engine and throws its cache away; streams being served break
   * off. Without an engine it does nothing. A later `start()` gives a new
   * engine at a new address.
   *
   * @returns always `""`; never rejects.
   */
  stop(): Promise<"">;
}

/** The answer of `<base>/status?ih=...`. */
interface ZPStreamStatus {
  /** The engine holds this torrent. The other keys are present only when true. */
  known: boolean;
  /** The torrent's file list has arrived from peers. */
  info?: boolean;
  /** Connected peers. */
  peers?: number;
  /** Connected peers that have every piece. */
  seeds?: number;
  /** Bytes of useful piece data received since the torrent was added. */
  read?: number;
}

/** What `ZPDesktop.dl.start` takes. Keys not listed are ignored. */
interface ZPDownloadRequest {
  /**
   * The source: must begin with `https://` or `http://` (else the call
   * rejects with "this source can't be downloaded").
   */
  url: string;
  /** Request headers sent with every attempt, name to value. */
  headers?: Record<string, string>;
  /**
   * The suggested file name. Characters Windows refuses become spaces, it
   * is cut to 120 bytes, ".mkv" is added when it has no extension, an empty
   * or hidden name gets "Zephlora" in front, and a name in use gets " 2",
   * " 3", ... before its extension.
   */
  file?: string;
  /**
   * A subtitle address, saved beside the video as `.vtt` or `.srt`; only an
   * `https://` address is fetched, anything else is ignored.
   */
  subUrl?: string;
  /** The page's own value, kept with the download and given back by `list()`. */
  meta?: ZPJson;
}

/**
 * The states of a download:
 * - "queued": waiting for one of the two transfer slots (also after a
 *   restart of the program, for downloads that had not finished);
 * - "running": bytes are arriving;
 * - "paused": the connection dropped and it will try again by itself
 *   (`err` says so), or the program was closing;
 * - "done": the file is complete in the download folder;
 * - "failed": it stopped for good (`err` says why); remove it and start it
 *   again to retry.
 */
type ZPDownloadState = "queued" | "running" | "paused" | "done" | "failed";

/** One download as `ZPDesktop.dl.list()` gives it, keys in this order. */
interface ZPDownload {
  /** 12 lower-case hexadecimal digits. */
  id: string;
  /** The file's name in the download folder. */
  file: string;
  /** The request's `meta`, present only when it had one. */
  meta?: ZPJson;
  /** When the request was accepted, in Unix milliseconds. */
  created: number;
  state: ZPDownloadState;
  /** Bytes on disk so far. */
  got: number;
  /** The expected size in bytes; -1 while the server has not said. */
  size: number;
  /**
   * For "paused" and "failed", a message for the user, otherwise "".
   * "paused": "The connection dropped, trying again". "failed", for
   * example: "the link stopped working (error 404). Debrid links expire:
   * download it again" (any 4xx but 429), "HTTP 503" (after the last retry),
   * "not enough free space on this drive", "the file was moved or deleted"
   * (a finished file gone at the next start).
   */
  err: string;
}

/**
 * Downloads into the user's videos folder (`Zephlora` in it), two at a time,
 * with resume and retries; the list survives restarts.
 *
 * Every call first makes the download manager on first use; when the
 * download folder cannot be made, the call rejects with that reason (and the
 * next call tries again).
 */
interface ZPDesktopDownloads {
  /**
   * Starts a download.
   *
   * @returns the new download's id.
   *
   * Rejects with "bad request" (not an object, or a value of the wrong type,
   * such as a header that is not a string), "this source can't be
   * downloaded", "less than 1 GB is free on this drive" or "too many
   * downloads with this name".
   *
   * Throws at once (no promise) when `JSON.stringify` cannot write the
   * request, as for a cycle or a BigInt.
   */
  start(request: ZPDownloadRequest): Promise<string>;
  /**
   * @returns every download, oldest first; without any, `[]`. Source
   * addresses, headers and local paths are never shown to the page.
   */
  list(): Promise<ZPDownload[]>;
  /**
   * Stops the download if it runs and removes it with its files (the
   * finished or partial file and its subtitle), which are deleted in the
   * background.
   *
   * @returns `""`. Rejects with "no such download".
   */
  remove(id: string): Promise<"">;
  /**
   * @returns a loopback address that plays the finished file with byte
   * ranges, `http://127.0.0.1:<port>/<32 hex digits>/f/<id>`, readable by
   * the home site and its subdomains.
   *
   * Rejects with "this download isn't finished" (also for an unknown id),
   * "the file was moved or deleted", or the reason the file server could not
   * start.
   */
  url(id: string): Promise<string>;
  /**
   * Opens the finished file with the system's default program. Whether that
   * program then starts is not reported.
   *
   * @returns `""`. Rejects with "this download isn't finished", "the file
   * was moved or deleted", or "this file type can't be opened from here"
   * for a file that would run code (a program, a script, a shortcut).
   */
  open(id: string): Promise<"">;
  /**
   * Shows the download folder in the system's file manager.
   *
   * @returns `""`. Rejects with the reason the file manager could not be
   * started.
   */
  folder(): Promise<"">;
}

/** What `ZPDesktop.setPresence` shows on the user's Discord profile. */
interface ZPActivity {
  /** The first line. */
  title?: string;
  /** The second line; without it, "Paused" while `paused`. */
  sub?: string;
  /** Start of the progress clock, passed to Discord as given; 0 for none. */
  start?: number;
  /** End of the progress clock, used when greater than `start`. */
  end?: number;
  /** Playback is paused: no clock. */
  paused?: boolean;
  /** Address of the picture of what is playing. */
  image?: string;
  /** Accepted and not used. */
  url?: string;
}

/** `window.ZPDesktop`. */
interface ZPDesktop {
  /** The system the program runs on. */
  platform: "windows" | "linux";
  /** The program's version, "1.3.0". */
  version: string;
  /** Discord presence is built in; `setPresence` exists only when true. */
  presence: boolean;
  p2p: ZPDesktopP2P;
  dl: ZPDesktopDownloads;
  /**
   * Sets the Discord activity (keys match regardless of letter case, other
   * keys are ignored), or clears it when given nothing, `null`, `false`, `0`
   * or `""`.
   *
   * @returns whether the activity reached a running Discord client; a clear
   * always gives true.
   *
   * Rejects with the JSON reader's message when a key has a value of the
   * wrong type, such as `"json: cannot unmarshal number 5 into field
   * activity.title of type string"`. Throws at once (no promise) when
   * `JSON.stringify` cannot write the value.
   */
  setPresence?: (activity?: ZPActivity | null | false | 0 | "") => Promise<boolean>;
}

/**
 * The raw bindings below reject with "function arguments mismatch" when
 * called with another number of arguments than they take, and with
 * `"json: cannot unmarshal <kind> into value of type string"`
 * when an argument is not a string; `null` and `undefined` count as `""`.
 */
interface Window {
  /** The page API; see {@link ZPDesktop}. */
  ZPDesktop?: ZPDesktop;
  /**
   * The raw streaming binding behind `ZPDesktop.p2p`: "start" and "stop" as
   * there; any other command (letter case counts) resolves with `""` and does
   * nothing.
   */
  zpP2P?: (command: string) => Promise<string>;
  /**
   * The raw download binding behind `ZPDesktop.dl`: `command` is "start",
   * "list", "remove", "url", "open" or "folder" with `argument` as there (the
   * request's JSON text, the id, or `""`). "list" resolves with JSON text.
   * Any other command rejects with "unknown command".
   */
  zpDL?: (command: string, argument: string) => Promise<string>;
  /**
   * The raw presence binding behind `ZPDesktop.setPresence`, present even
   * when presence is off (then it resolves with false, and with true for
   * `""`): the activity's JSON text, or `""` to clear it.
   */
  zpPresence?: (activity: string) => Promise<boolean>;
}

/** The page API; `undefined` outside Zephlora. */
declare var ZPDesktop: ZPDesktop | undefined;
