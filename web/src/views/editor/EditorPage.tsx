import { useCurrentShot } from "../../shell/hooks";

// Placeholder until the annotation editor lands: it follows the current shot like the editor will.
export function EditorPage() {
  const shot = useCurrentShot();
  if (!shot) return <p className="empty">Noch keine Aufnahme.</p>;
  return <img src={shot.image.src} alt="Aufnahme" draggable={false} />;
}
