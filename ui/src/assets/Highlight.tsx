import { memo } from "react";
import { splitHighlight } from "./searchTerms";

/** A text with its search terms marked; text nodes only. */
export const Highlight = memo(function Highlight({ text, terms }: { text: string; terms: readonly string[] }) {
  if (terms.length === 0) return <>{text}</>;
  return (
    <>
      {splitHighlight(text, terms).map((p, i) =>
        p.hit ? (
          <mark key={i} className="hl">
            {p.text}
          </mark>
        ) : (
          p.text
        ),
      )}
    </>
  );
});
