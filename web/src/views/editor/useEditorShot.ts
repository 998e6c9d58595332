// The editor's shot as it arrives: a small copy fitted to the window first, the whole image after,
// so the shot is on the screen long before the engine has decoded its full size.
import { useEffect, useRef, useState } from "react";
import { NativeBridge, onShotReady, type ShotInfo } from "../../bridge";
import { listenUntilStopped } from "../../shell/hooks";
import { discardImage, loadPngImage, loadPreviewImage } from "../../shell/loadShotImage";

export type EditorShot = Readonly<{
  info: ShotInfo;
  // What the canvas draws, stretched over the shot's rectangle: the small copy until the whole
  // image is there, then the whole image.
  shown: HTMLImageElement;
  // The shot at its own pixels, once it has arrived.
  full: HTMLImageElement | null;
  // The shot at its own pixels, for what must not use the small copy (exports, the colour
  // readout, recognition); the same promise for every caller, started at the first.
  loadFull: () => Promise<HTMLImageElement>;
}>;

// The box the small copy is fitted into: the window in device pixels, which the stage never exceeds.
function previewBox(): { width: number; height: number } {
  const k = window.devicePixelRatio || 1;
  return { width: window.innerWidth * k, height: window.innerHeight * k };
}

function isWhole(image: HTMLImageElement, info: ShotInfo): boolean {
  return image.naturalWidth === info.width && image.naturalHeight === info.height;
}

// Follows "shot-ready" and the current shot as useCurrentShot does (the last one announced wins,
// nothing is fetched after unmount); every image the state no longer holds is given back.
// `loading` is true from a shot's announcement until something of it can be shown.
export function useEditorShot(): { shot: EditorShot | null; loading: boolean } {
  const [shot, setShot] = useState<EditorShot | null>(null);
  const [loading, setLoading] = useState(false);
  const owned = useRef(new Set<HTMLImageElement>());

  useEffect(() => {
    let alive = true;
    let listening: ReturnType<typeof listenUntilStopped> | null = null;
    let latest = 0;
    const images = owned.current;
    const current = (ticket: number) => alive && ticket === latest;
    // An image that arrives for a shot no longer wanted is given back at once.
    const keep = (ticket: number, image: HTMLImageElement): boolean => {
      if (!current(ticket)) {
        discardImage(image);
        return false;
      }
      images.add(image);
      return true;
    };
    const report = (error: unknown): void => {
      console.error(error);
    };

    const show = async (info: ShotInfo): Promise<void> => {
      if (!alive) return;
      const ticket = ++latest;
      setLoading(true);
      try {
        await showLoaded(info, ticket);
      } finally {
        if (current(ticket)) setLoading(false);
      }
    };

    const showLoaded = async (info: ShotInfo, ticket: number): Promise<void> => {
      let full: Promise<HTMLImageElement> | null = null;
      const loadFull = () => {
        full ??= loadPngImage(info.id).then(({ image }) => {
          if (!keep(ticket, image)) return image;
          setShot((shown) => (shown && shown.info === info ? { ...shown, shown: image, full: image } : shown));
          return image;
        });
        return full;
      };
      const box = previewBox();
      // A native side that cannot make the small copy still shows the shot, later.
      const preview = await loadPreviewImage(info.id, box.width, box.height).catch((error: unknown) => {
        report(error);
        return null;
      });
      if (preview && !keep(ticket, preview)) return;
      if (preview && isWhole(preview, info)) {
        // The shot fits the window as it is: the copy is the shot.
        full = Promise.resolve(preview);
        setShot({ info, shown: preview, full: preview, loadFull });
        return;
      }
      if (!preview) {
        const image = await loadFull();
        if (current(ticket)) setShot({ info, shown: image, full: image, loadFull });
        return;
      }
      setShot({ info, shown: preview, full: null, loadFull });
      // The whole image once the copy is on the screen, so its transfer does not hold the first paint.
      requestAnimationFrame(() => {
        setTimeout(() => {
          if (current(ticket)) loadFull().catch(report);
        }, 0);
      });
    };

    const start = async (): Promise<void> => {
      // Listen first, so a shot announced while the current one is being asked for is not missed.
      listening = listenUntilStopped((live) =>
        onShotReady(
          live((info) => {
            show(info).catch(report);
          }),
        ),
      );
      await listening.started;
      if (!alive) return;
      const info = await NativeBridge.currentShot();
      // A shot announced meanwhile is newer than the answer.
      if (info !== null && latest === 0) await show(info);
    };
    start().catch(report);

    return () => {
      alive = false;
      listening?.stop();
      for (const image of images) discardImage(image);
      images.clear();
    };
  }, []);

  // Once the view shows the new state, the images it no longer draws are given back.
  useEffect(() => {
    const images = owned.current;
    for (const image of images) {
      if (image !== shot?.shown && image !== shot?.full) {
        discardImage(image);
        images.delete(image);
      }
    }
  }, [shot]);

  return { shot, loading };
}
