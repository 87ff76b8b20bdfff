// The small pictures of the facet lists and the table's process cell: site
// icons by domain and application glyphs by process.
import { useEffect, useState, useSyncExternalStore } from "react";

import { getIconPathByAppName, getNeedsInvertInDarkMode, initialOf } from "./appIcons";
import { faviconCache } from "./faviconCache";
import { canShowLocalFiles, localFilesReady, localFileUrl, subscribeLocalFiles } from "./localFile";

// Whether icon files can be addressed yet (their key is computed once, at start).
function useLocalFilesReady(): boolean {
  return useSyncExternalStore(subscribeLocalFiles, localFilesReady);
}

function LetterTile({
  text,
  size,
  radius,
  fontSize,
  decorative,
}: {
  text: string | null | undefined;
  size: number;
  radius: number;
  fontSize: number;
  decorative?: boolean;
}) {
  return (
    <span
      className="icon-letter-tile"
      style={{ width: size, height: size, borderRadius: radius, fontSize }}
      aria-hidden={decorative ? true : undefined}
    >
      {initialOf(text)}
    </span>
  );
}

// The site's icon, or a grey tile with the domain's first letter.
export function DomainFaviconIcon({ domain, size = 16 }: { domain: string; size?: number }) {
  const key = domain.trim();
  const [path, setPath] = useState<string | null | undefined>(() => faviconCache.peek(key));
  useEffect(() => {
    let live = true;
    const known = faviconCache.peek(key);
    setPath(known);
    // A page that can never address an icon file asks for none.
    if (known === undefined && key !== "" && canShowLocalFiles()) {
      void faviconCache.get(key).then((answer) => {
        if (live) setPath(answer);
      });
    }
    return () => {
      live = false;
    };
  }, [key]);
  const ready = useLocalFilesReady();
  const url = path && ready ? localFileUrl(path) : null;
  if (url) {
    return (
      <img
        className="icon-favicon"
        src={url}
        width={size}
        height={size}
        alt=""
        onError={() => {
          faviconCache.markMissing(key);
          setPath(null);
        }}
      />
    );
  }
  return (
    <LetterTile text={key} size={size} radius={Math.max(4, size / 4)} fontSize={Math.max(10, 0.68 * size)} decorative />
  );
}

// A process's picture: its own icon file, else the built-in glyph of a known
// program, else its first letter.
export function ProcessAppGlyph({
  iconPath,
  label,
  size = 24,
  decorative = false,
}: {
  iconPath?: string | null;
  label?: string | null;
  size?: number;
  decorative?: boolean;
}) {
  const ready = useLocalFilesReady();
  const fileUrl = ready ? localFileUrl(iconPath) : null;
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    setFailed(false);
    setAttempt(0);
  }, [fileUrl]);
  useEffect(() => {
    // A file that would not load is tried once more a second later.
    if (!failed || attempt > 0) return;
    const timer = window.setTimeout(() => {
      setAttempt(1);
      setFailed(false);
    }, 1000);
    return () => window.clearTimeout(timer);
  }, [failed, attempt]);
  const alt = decorative ? "" : (label ?? "");
  if (fileUrl && !failed) {
    return (
      <img
        key={attempt}
        className="icon-app-file"
        src={fileUrl}
        width={size}
        height={size}
        alt={alt}
        onError={() => setFailed(true)}
      />
    );
  }
  const builtIn = getIconPathByAppName(label);
  if (builtIn) {
    const invert = getNeedsInvertInDarkMode(label);
    return (
      <img
        className={invert ? "icon-app-builtin invert-in-dark" : "icon-app-builtin"}
        src={builtIn}
        width={size}
        height={size}
        alt={alt}
      />
    );
  }
  return (
    <LetterTile
      text={label}
      size={size}
      radius={Math.max(4, size / 4)}
      fontSize={Math.max(9, size * 0.55)}
      decorative={decorative}
    />
  );
}

// The glyph and the name, as the table's process cell shows them.
export function ProcessAppIcon({
  iconPath,
  name,
  size = 16,
}: {
  iconPath?: string | null;
  name?: string | null;
  size?: number;
}) {
  return (
    <span className="process-app-icon" title={name ?? undefined}>
      <ProcessAppGlyph iconPath={iconPath} label={name} size={size} decorative />
      <span className="process-app-name">{name ?? ""}</span>
    </span>
  );
}
