// Types of localservice.js, the page-side client of the local plug-in
// service. Written by hand beside the module; tests/client-types checks a
// typed page against them with tsc.

/** The service's address by default. */
export declare const DEFAULT_HOST: string;
/** The port range the service takes its port from (33686 to 33695). */
export declare const DEFAULT_PORTS: readonly number[];
/** The ways to reach the service, in the order `channel: 'auto'` tries them. */
export declare const CHANNELS: readonly Channel[];

export type Channel = 'websocket' | 'http' | 'image';

/** What went wrong, in `LocalServiceError.code`. */
export type ErrorCode = 'unreachable' | 'timeout' | 'closed' | 'network' | 'protocol' | 'refused' | 'argument';

/** Every failure of the client: a rejected promise or a thrown error. */
export declare class LocalServiceError extends Error {
  constructor(message: string, code: ErrorCode, cause?: unknown);
  readonly name: 'LocalServiceError';
  readonly code: ErrorCode;
  /** With code 'refused': the service's errorCode, errorModule and whole answer. */
  errorCode?: number;
  errorModule?: number | string;
  answer?: Answer;
  cause?: unknown;
}

/** A command's answer: the parsed object, or the raw text when it is no JSON (some commands answer ''). */
export type Answer = AnswerObject | string;
export interface AnswerObject {
  errorCode?: number;
  errorModule?: number | string;
  sequence?: string | number;
  uuid?: string;
  [member: string]: unknown;
}

/** A page event: its "cmd" names it ("window.onPluginEventHandler", ...). */
export interface PageEvent {
  cmd: string;
  uuid?: string;
  [member: string]: unknown;
}

/** The device session a page proves with "detectport" or the image channel's detection. */
export interface Session {
  sessionID?: string;
  user?: string;
  challenge?: string;
  iterations?: number;
  random?: number;
}

export interface ConnectOptions {
  /** One port to try; otherwise `ports` in order. */
  port?: number;
  ports?: readonly number[];
  host?: string;
  /** 'auto' (default) tries the WebSocket, then HTTP, then the image channel. */
  channel?: Channel | 'auto';
  /** How long a call waits for its answer (default 15000 ms). */
  timeoutMs?: number;
  /** How long a handshake waits (default 3000 ms). */
  connectTimeoutMs?: number;
  /** Image channel: characters of encoded request per image request (default 1500). */
  pieceLength?: number;
  onEvent?: ((event: PageEvent) => void) | null;
  onReconnect?: ((uuid: string, previous: string) => void) | null;
  onClose?: ((error: LocalServiceError | null) => void) | null;
}

export interface CallOptions {
  timeoutMs?: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Offset {
  left: number;
  top: number;
}

export interface AttachOptions {
  /** Elements, or CSS selectors looked up on every check, to keep clear of the window. */
  above?: ReadonlyArray<Element | string>;
  /** More members of "window.createWnd" (pluginColor, embed, ...). */
  createArgs?: Record<string, unknown>;
  /** Where the viewport starts inside the browser window: 'auto' (default), device pixels, or null to send none. */
  viewportOffset?: 'auto' | Offset | null;
  /** How long "createWnd" is retried while the service finds no browser window (default 10000 ms). */
  findBrowserMs?: number;
  /** A command that failed after the window was made. */
  onError?: (error: LocalServiceError) => void;
}

/** What the service holds for an attached element, after the commands sent. */
export interface AttachState {
  shown: boolean;
  rect: Rect;
  holes: Rect[];
  offset: Offset | null;
}

/** The plug-in window kept over one element. */
export interface Attachment {
  readonly attached: boolean;
  readonly element: Element;
  readonly state: AttachState | null;
  readonly stats: { checks: number; geometry: number; commands: number };
  /** Checks now, for changes no observer sees. */
  update(): void;
  /** Removes the window; resolves once the service has answered. */
  detach(): Promise<void>;
}

export interface ClientEventMap {
  event: CustomEvent<PageEvent>;
  reconnect: CustomEvent<{ uuid: string; previous: string }>;
  close: CustomEvent<{ error: LocalServiceError | null }>;
}

/** A page's connection to the service. Listen for 'event', for one event's cmd, 'reconnect' and 'close'. */
export declare class LocalServiceClient extends EventTarget {
  private constructor();
  /** The page's uuid, which every request carries. */
  readonly uuid: string;
  readonly channel: Channel;
  readonly port: number;
  readonly closed: boolean;
  readonly stats: { polls: number; events: number; reconnects: number };
  onEvent: ((event: PageEvent) => void) | null;
  onReconnect: ((uuid: string, previous: string) => void) | null;
  onClose: ((error: LocalServiceError | null) => void) | null;
  /**
   * Sends {...args, cmd, uuid, sequence}; resolves with the answer, rejects
   * with a LocalServiceError ('refused' when the answer's errorCode is not 0).
   */
  call(cmd: string, args?: Record<string, unknown>, options?: CallOptions): Promise<Answer>;
  /** Makes the element's plug-in window and keeps it on the element. */
  attach(element: Element, options?: AttachOptions): Promise<Attachment>;
  /** Ends the page after the calls already made; the service releases its windows. */
  close(): Promise<void>;
  addEventListener<K extends keyof ClientEventMap>(
    type: K,
    listener: (event: ClientEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  /** Events of one cmd, e.g. 'window.onPluginEventHandler'. */
  addEventListener(type: string, listener: (event: CustomEvent<PageEvent>) => void, options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof ClientEventMap>(
    type: K,
    listener: (event: ClientEventMap[K]) => void,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(type: string, listener: (event: CustomEvent<PageEvent>) => void, options?: boolean | EventListenerOptions): void;
}

/** Finds the service and opens a client. */
export declare function connect(options?: ConnectOptions): Promise<LocalServiceClient>;

/** The image channel's session check: true when the service accepts the session. */
export declare function detect(options: { port: number; host?: string; timeoutMs?: number } & Session): Promise<boolean>;

/** The first port of the list where the service answers (and accepts the session, when one is given), or null. */
export declare function findPort(options?: {
  ports?: readonly number[];
  host?: string;
  channel?: Channel;
  timeoutMs?: number;
  session?: Session;
}): Promise<number | null>;

/** An element's viewport rectangle in whole pixels; scale e.g. devicePixelRatio. */
export declare function elementRect(element: Element, options?: { scale?: number }): Rect;

/** Where the viewport starts inside the browser window, in device pixels; null when the browser tells no outer size. */
export declare function viewportOffset(win?: Window): Offset | null;

/** The image channel's encoding of a request text. */
export declare function encodeImagePayload(text: string): Promise<string>;
/** Cuts an encoded payload into pieces of at most `length` characters, never inside a %XX escape. */
export declare function splitPayload(encoded: string, length: number): string[];
/** The answer text a BMP answer's pixels carry. */
export declare function decodeAnswerPixels(rgba: Uint8ClampedArray | Uint8Array, width: number, height: number): string;
