import { useCallback, useEffect, useRef, useState } from "react";

// A success text that clears itself; the timer stops with the panel.
export function useTransientText(ms: number): [string | null, (text: string) => void] {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const show = useCallback(
    (next: string) => {
      window.clearTimeout(timer.current);
      setText(next);
      timer.current = window.setTimeout(() => setText(null), ms);
    },
    [ms],
  );
  return [text, show];
}
