import { useCallback, useEffect, useRef, useState } from "react";
import { NativeBridge, onOverlayArmed, onOverlayReset, type OverlayInfo, type Selection } from "../../bridge";
import { loadPngImage } from "../../shell/loadShotImage";
import { loggedHandler } from "../../shell/loggedHandler";
import { useListener } from "../../shell/hooks";
import { OverlaySurface } from "./OverlaySurface";
import { Shade } from "./Shade";
import "./overlay.css";

// What one overlay shows: its display and, unless the window paints it beneath the page, its
// decoded frozen image.
interface Shown {
  info: OverlayInfo;
  image: HTMLImageElement | null;
}

export function OverlayView() {
  const [shown, setShown] = useState<Shown | null>(null);
  // Bumped by every overlay that takes this window, so the start-up runs again for it.
  const [arming, setArming] = useState(0);
  // Once the window has painted a frozen image beneath the page, the page waits for the next
  // overlay with the plain shade in place, so that it is there the moment the window is moved in.
  const [waitingShade, setWaitingShade] = useState(false);
  // A ref, not state: a release and an Escape in the same frame must not both get through.
  const finished = useRef(false);

  const finish = useCallback((selection: Selection): void => {
    if (finished.current) return;
    finished.current = true;
    loggedHandler(() => NativeBridge.overlayFinish(selection))();
  }, []);

  useListener(() => onOverlayArmed(() => setArming((count) => count + 1)));
  useListener(() =>
    onOverlayReset(() => {
      finished.current = false;
      setShown(null);
    }),
  );

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent): void => {
      if (event.key === "Escape") finish({ kind: "cancel" });
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [finish]);

  useEffect(() => {
    let alive = true;
    let url: string | null = null;
    loggedHandler(async () => {
      try {
        const overlay = await NativeBridge.overlayInfo();
        // Marks on the page's own clock, from which the overlay benchmark tells its phases apart.
        performance.mark("overlay-info");
        if (!overlay || !alive) return;
        finished.current = false;
        if (overlay.backdrop === "native") {
          setWaitingShade(true);
          setShown({ info: overlay, image: null });
          return;
        }
        const { image: decoded } = await loadPngImage(overlay.display.shotId);
        performance.mark("overlay-decoded");
        url = decoded.src;
        if (!alive) {
          URL.revokeObjectURL(url);
          return;
        }
        setShown({ info: overlay, image: decoded });
      } catch (error) {
        // A page that cannot show its frozen display would keep the overlay open, unseen, and
        // every capture after it refused: it ends as a cancel.
        if (alive) finish({ kind: "cancel" });
        throw error;
      }
    })();
    return () => {
      alive = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [arming, finish]);

  // Asked for once the surface with its background has been committed, so the window is shown
  // with the frozen image already in place.
  useEffect(() => {
    if (!shown) return;
    performance.mark("overlay-ready");
    loggedHandler(NativeBridge.overlayReady)();
  }, [shown]);

  if (!shown) {
    if (!waitingShade) return null;
    const size = { width: window.innerWidth, height: window.innerHeight };
    return (
      <div className="overlay" style={size}>
        <Shade size={size} highlight={null} mode="area" />
      </div>
    );
  }
  return <OverlaySurface info={shown.info} image={shown.image} onFinish={finish} />;
}
