// The icon set that the editor and the thumbnail share, each named by what it shows.
import type { ReactNode } from "react";

// 20 × 20 stroke drawings in the current text colour, hidden from assistive technology: the
// buttons that show them carry the name.
function Icon({ children }: { children: ReactNode }) {
  return (
    <svg
      className="icon"
      width="20"
      height="20"
      viewBox="0 0 20 20"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.6"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const SelectIcon = () => (
  <Icon>
    <path d="M5 3l10 7.2-4.6.9 2.6 5.2-2 1-2.6-5.2L5 15.5z" />
  </Icon>
);

export const ArrowIcon = () => (
  <Icon>
    <path d="M4 16L16 4M9 4h7v7" />
  </Icon>
);

export const TextIcon = () => (
  <Icon>
    <path d="M4 5V4h12v1M10 4v12M8 16h4" />
  </Icon>
);

export const RectIcon = () => (
  <Icon>
    <rect x="3" y="5" width="14" height="10" rx="1.5" />
  </Icon>
);

export const OvalIcon = () => (
  <Icon>
    <ellipse cx="10" cy="10" rx="7.5" ry="5" />
  </Icon>
);

export const LineIcon = () => (
  <Icon>
    <path d="M4 16L16 4" />
  </Icon>
);

export const FreehandIcon = () => (
  <Icon>
    <path d="M3 13c2-5 4-5 5-2s3 3 4-1 3-4 5 0" />
  </Icon>
);

export const HighlightIcon = () => (
  <Icon>
    <path d="M7 12l6.5-8.5 3 2.3L10 14.3 7 12zM7 12l-1.5 2.5 2.2.4L10 14.3M4 17h12" />
  </Icon>
);

export const ConcealIcon = () => (
  <Icon>
    <rect x="3.5" y="3.5" width="13" height="13" rx="1" />
    <path d="M7.8 3.5v13M12.2 3.5v13M3.5 7.8h13M3.5 12.2h13" />
  </Icon>
);

export const SpotlightIcon = () => (
  <Icon>
    <circle cx="10" cy="10" r="3" />
    <path d="M10 2.5v2M10 15.5v2M2.5 10h2M15.5 10h2M4.7 4.7l1.4 1.4M13.9 13.9l1.4 1.4M4.7 15.3l1.4-1.4M13.9 6.1l1.4-1.4" />
  </Icon>
);

export const CounterIcon = () => (
  <Icon>
    <circle cx="10" cy="10" r="7" />
    <path d="M8.5 7.5L10.5 6v8" />
  </Icon>
);

export const CopyIcon = () => (
  <Icon>
    <rect x="7" y="7" width="9.5" height="9.5" rx="2" />
    <path d="M13 7V5.5a2 2 0 00-2-2H5.5a2 2 0 00-2 2V11a2 2 0 002 2H7" />
  </Icon>
);

export const SaveIcon = () => (
  <Icon>
    <path d="M10 3v9M6.5 8.5L10 12l3.5-3.5M3.5 12v3.5a1 1 0 001 1h11a1 1 0 001-1V12" />
  </Icon>
);

export const PinIcon = () => (
  <Icon>
    <path d="M11.5 3l5.5 5.5-2 .8-3 3 .2 3L10.7 16.8 3.2 9.3 4.7 7.8l3 .2 3-3z" />
    <path d="M7 13l-4 4" />
  </Icon>
);

export const OcrIcon = () => (
  <Icon>
    <path d="M3 6.5V3h3.5M13.5 3H17v3.5M17 13.5V17h-3.5M6.5 17H3v-3.5M6.5 7.5h7M6.5 10h7M6.5 12.5h4.5" />
  </Icon>
);

export const CropIcon = () => (
  <Icon>
    <path d="M6 2.5V14h11.5M2.5 6H14v11.5" />
  </Icon>
);

export const UndoIcon = () => (
  <Icon>
    <path d="M7.5 4.5L4 8l3.5 3.5M4 8h8a4 4 0 010 8H9" />
  </Icon>
);

export const RedoIcon = () => (
  <Icon>
    <path d="M12.5 4.5L16 8l-3.5 3.5M16 8H8a4 4 0 000 8h3" />
  </Icon>
);

export const CloseIcon = () => (
  <Icon>
    <path d="M5 5l10 10M15 5L5 15" />
  </Icon>
);

export const EditIcon = () => (
  <Icon>
    <path d="M13 3.5l3.5 3.5L7.5 16H4v-3.5zM11 5.5l3.5 3.5" />
  </Icon>
);
