// Shared pieces every screen is drawn from.
import type { ReactNode } from 'react';

/** Class of the standard text input. */
export const INPUT_CLASS = 'sv-input';

const ICON_PATHS: Record<string, ReactNode> = {
  folder: <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />,
  folderPlus: (
    <>
      <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
      <path d="M12 10.5v5M9.5 13h5" />
    </>
  ),
  scan: (
    <>
      <circle cx="11" cy="11" r="6" />
      <path d="m20 20-4.2-4.2" />
    </>
  ),
  spark: (
    <>
      <path d="M11 3c.6 3.6 2.4 5.4 6 6-3.6.6-5.4 2.4-6 6-.6-3.6-2.4-5.4-6-6 3.6-.6 5.4-2.4 6-6z" />
      <path d="M18 15.5c.3 1.3.9 1.9 2.2 2.2-1.3.3-1.9.9-2.2 2.2-.3-1.3-.9-1.9-2.2-2.2 1.3-.3 1.9-.9 2.2-2.2z" />
    </>
  ),
  orient: (
    <>
      <rect x="2.5" y="8" width="11" height="8" rx="1.5" />
      <rect x="16" y="5" width="5.5" height="14" rx="1.5" />
    </>
  ),
  face: (
    <>
      <circle cx="12" cy="8" r="4" />
      <path d="M4.5 20.5c.8-3.8 3.8-6 7.5-6s6.7 2.2 7.5 6" />
    </>
  ),
  shield: <path d="M12 3 5 6v5.5c0 4.4 3 8 7 9.5 4-1.5 7-5.1 7-9.5V6z" />,
  check: <path d="m5 12.5 4.5 4.5L19 7.5" />,
  up: <path d="m6 15 6-6 6 6" />,
  down: <path d="m6 9 6 6 6-6" />,
  undo: (
    <>
      <path d="M9 5 4 10l5 5" />
      <path d="M4 10h10a5 5 0 0 1 0 10h-3" />
    </>
  ),
  replace: (
    <>
      <path d="M4 8h15M15 4l4 4-4 4" />
      <path d="M20 16H5M9 12l-4 4 4 4" />
    </>
  ),
  tree: (
    <>
      <path d="M3 9V5a1.5 1.5 0 0 1 1.5-1.5H8l1.5 1.5H13a1.5 1.5 0 0 1 1.5 1.5V9" />
      <path d="M6 9v8.5a1.5 1.5 0 0 0 1.5 1.5H20" />
      <path d="m17 16 3 3-3 3" />
    </>
  ),
  radar: (
    <>
      <path d="M5.6 18.4a9 9 0 0 1 0-12.8" />
      <path d="M18.4 5.6a9 9 0 0 1 0 12.8" />
      <circle cx="12" cy="12" r="1.5" />
      <path d="m12 12 6-6" />
    </>
  ),
  pin: (
    <>
      <path d="M12 21s-7-6.2-7-11.5A7 7 0 0 1 19 9.5C19 14.8 12 21 12 21z" />
      <circle cx="12" cy="9.5" r="2.5" />
    </>
  ),
  calendar: (
    <>
      <rect x="3.5" y="5" width="17" height="15.5" rx="2" />
      <path d="M8 3v4M16 3v4M3.5 10h17" />
    </>
  ),
  file: (
    <>
      <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
      <path d="M14 3v5h5" />
    </>
  ),
  doc: (
    <>
      <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
      <path d="M14 3v5h5" />
      <path d="M9 13h6M9 17h6" />
    </>
  ),
  gear: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.5v2.2M12 19.3v2.2M4.7 4.7l1.6 1.6M17.7 17.7l1.6 1.6M2.5 12h2.2M19.3 12h2.2M4.7 19.3l1.6-1.6M17.7 6.3l1.6-1.6" />
      <circle cx="12" cy="12" r="6.8" />
    </>
  ),
};

/** Every icon name the screens use. */
export const ICON_NAMES: readonly string[] = Object.keys(ICON_PATHS);

export function Icon({ name, className = 'h-4 w-4' }: { name: string; className?: string }) {
  return (
    <svg
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      className={className}
      aria-hidden="true"
    >
      {ICON_PATHS[name] ?? null}
    </svg>
  );
}

export interface ButtonProps {
  primary?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  icon?: string;
  title?: string;
  children?: ReactNode;
}

/** Classes of a button by its state: disabled wins over primary. */
export function buttonClass(primary: boolean, disabled: boolean): string {
  const base =
    'inline-flex h-9 shrink-0 select-none items-center whitespace-nowrap rounded-lg px-3.5 text-sm font-medium transition-colors';
  if (disabled) return `${base} cursor-not-allowed bg-zinc-100 text-zinc-400`;
  if (primary) return `${base} bg-zinc-900 text-white hover:bg-zinc-700`;
  return `${base} border border-zinc-200 bg-white text-zinc-700 hover:border-zinc-300 hover:bg-zinc-50`;
}

export function Button({ primary = false, disabled = false, onClick, icon, title, children }: ButtonProps) {
  return (
    <button type="button" className={buttonClass(primary, disabled)} disabled={disabled} onClick={onClick} title={title}>
      {icon ? (
        <span className="mr-1.5 inline-flex">
          <Icon name={icon} />
        </span>
      ) : null}
      {children}
    </button>
  );
}

export type BadgeTone = 'gray' | 'green' | 'red';

const BADGE_TONES: Record<BadgeTone, string> = {
  gray: 'bg-zinc-100 text-zinc-400',
  green: 'bg-emerald-50 text-emerald-600',
  red: 'bg-red-50 text-red-500',
};

export function Badge({ tone = 'gray', children }: { tone?: BadgeTone; children?: ReactNode }) {
  return <span className={`inline-flex items-center rounded-full px-2 py-0.5 text-[11px] font-medium ${BADGE_TONES[tone]}`}>{children}</span>;
}

export interface SectionCardProps {
  title?: ReactNode;
  desc?: ReactNode;
  right?: ReactNode;
  className?: string;
  bodyClassName?: string;
  children?: ReactNode;
}

export function SectionCard({ title, desc, right, className = '', bodyClassName = '', children }: SectionCardProps) {
  const hasHead = title != null || right != null;
  return (
    <section className={`rounded-xl border border-zinc-200 bg-white shadow-card ${className}`}>
      {hasHead ? (
        <div className="flex items-start justify-between gap-3 px-6 pb-3 pt-5">
          <div>
            {title != null ? <h2 className="text-sm font-semibold text-zinc-900">{title}</h2> : null}
            {desc != null ? <p className="mt-0.5 text-xs text-zinc-400">{desc}</p> : null}
          </div>
          {right}
        </div>
      ) : null}
      <div className={`px-6 pb-6 pt-1 ${bodyClassName}`}>{children}</div>
    </section>
  );
}
