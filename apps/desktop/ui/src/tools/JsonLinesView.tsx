// The indented JSON, drawn a screenful at a time once it is long: a document
// of megabytes costs only the lines in sight.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useMemo } from "react";
import type { RefObject } from "react";

import { jsonLine, jsonLinesText } from "./jsonFormat";
import type { JsonLines } from "./jsonFormat";

const LINE_HEIGHT = 20;
// Shorter documents are one piece of text, selectable as a whole.
const WHOLE_UP_TO = 3000;

interface LinesProps {
  source: string;
  lines: JsonLines;
  scrollRef: RefObject<HTMLDivElement | null>;
}

// Drawn again only for other lines: a keystroke that the view trails leaves it be.
export const JsonLinesView = memo(function JsonLinesView({ source, lines, scrollRef }: LinesProps) {
  if (lines.count <= WHOLE_UP_TO) return <WholeText source={source} lines={lines} />;
  return <VirtualLines source={source} lines={lines} scrollRef={scrollRef} />;
});

function WholeText({ source, lines }: { source: string; lines: JsonLines }) {
  const text = useMemo(() => jsonLinesText(source, lines), [source, lines]);
  return <pre className="tool-pre">{text}</pre>;
}

function VirtualLines({ source, lines, scrollRef }: LinesProps) {
  const virtualizer = useVirtualizer({
    count: lines.count,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => LINE_HEIGHT,
    overscan: 20,
  });
  const items = virtualizer.getVirtualItems();
  const top = items.length > 0 ? items[0].start : 0;
  return (
    <div className="tool-lines" style={{ height: virtualizer.getTotalSize() }} data-lines={lines.count}>
      <div style={{ transform: `translateY(${top}px)` }}>
        {items.map((item) => (
          <div key={item.index} className="tool-line">
            {jsonLine(source, lines, item.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
