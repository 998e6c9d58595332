import { useEffect, useRef, useState, type RefObject } from "react";
import { NativeBridge, onShotReady, type Settings, type ShotInfo, type Unlisten } from "../bridge";
import { loadShotImage, type LoadedShot } from "./loadShotImage";

export function useElementSize(ref: RefObject<Element | null>): { height: number; width: number } {
  const [size, setSize] = useState({ height: 0, width: 0 });
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const observer = new ResizeObserver((entries) => {
      const entry = entries[0];
      if (entry) setSize({ height: entry.contentRect.height, width: entry.contentRect.width });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

// Wraps a handler so that it runs only while its listener is alive.
export type Live = <A extends unknown[]>(handler: (...args: A) => void) => (...args: A) => void;

// Starts a listener that lasts until the returned stop: one whose listen answers only after the
// stop is stopped at once, and a refused listen is only written to the console. A listen is
// registered before its request goes out, so events can reach it before it answers; a handler
// wrapped with `live` hears none of them once stopped. `started` settles once the listen has
// answered either way.
export function listenUntilStopped(start: (live: Live) => Promise<Unlisten>): { started: Promise<void>; stop: () => void } {
  let alive = true;
  let unlisten: Unlisten | null = null;
  const live: Live =
    (handler) =>
    (...args) => {
      if (alive) handler(...args);
    };
  const started = start(live).then(
    (stop) => {
      if (alive) unlisten = stop;
      else stop();
    },
    (error: unknown) => {
      console.error(error);
    },
  );
  return {
    started,
    stop: () => {
      alive = false;
      unlisten?.();
    },
  };
}

// Listens while the component is mounted. The listener is started once, so its handler should read
// what changes through refs.
export function useListener(start: (live: Live) => Promise<Unlisten>): void {
  const first = useRef(start);
  useEffect(() => listenUntilStopped(first.current).stop, []);
}

// Follows "shot-ready" unless a fetcher of its own is given (the pin keeps the shot of its label).
// A refused listen still leaves the current shot to show; after unmount nothing is fetched or
// decoded any more; when shots arrive quickly, the last one announced wins.
export function useCurrentShot(fetcher?: () => Promise<ShotInfo | null>): LoadedShot | null {
  const [shot, setShot] = useState<LoadedShot | null>(null);
  useEffect(() => {
    let alive = true;
    let shown: LoadedShot | null = null;
    let listening: ReturnType<typeof listenUntilStopped> | null = null;
    let latest = 0;

    const show = async (info: ShotInfo): Promise<void> => {
      if (!alive) return;
      const ticket = ++latest;
      const loaded = await loadShotImage(info);
      if (!alive || ticket !== latest) {
        URL.revokeObjectURL(loaded.image.src);
        return;
      }
      if (shown) URL.revokeObjectURL(shown.image.src);
      shown = loaded;
      setShot(loaded);
    };
    const report = (error: unknown): void => {
      console.error(error);
    };

    const start = async (): Promise<void> => {
      // Listen first, so a shot announced while the current one is being asked for is not missed.
      if (!fetcher) {
        listening = listenUntilStopped((live) =>
          onShotReady(
            live((info) => {
              show(info).catch(report);
            }),
          ),
        );
        await listening.started;
      }
      if (!alive) return;
      const info = await (fetcher ?? NativeBridge.currentShot)();
      // A shot announced meanwhile is newer than the answer.
      if (info !== null && latest === 0) await show(info);
    };
    start().catch(report);

    return () => {
      alive = false;
      listening?.stop();
      if (shown) URL.revokeObjectURL(shown.image.src);
    };
  }, [fetcher]);
  return shot;
}

// Read again whenever the window gains the focus: the settings window may have changed them.
export function useSettings(): Settings | null {
  const [settings, setSettings] = useState<Settings | null>(null);
  useEffect(() => {
    let alive = true;
    const read = (): void => {
      NativeBridge.getSettings().then(
        (value) => {
          if (alive) setSettings(value);
        },
        (error: unknown) => {
          console.error(error);
        },
      );
    };
    read();
    window.addEventListener("focus", read);
    return () => {
      alive = false;
      window.removeEventListener("focus", read);
    };
  }, []);
  return settings;
}
