// Ranking the palette's commands for a query: each command's best field score
// (title, aliases, keywords, category and tags, description, in falling
// weight), a bonus for commands that serve the detected input, and the
// registry order as the last word. No React here.
import { LANGUAGES, translate } from "../preferences/translations";
import { normalizedOnce, queryTokens } from "./normalize";
import type { CommandIntent, PaletteInput } from "./detect";
import type { PaletteCommand, PaletteFilter } from "./registry";

export const SCORE_PREFIX = 120;
export const SCORE_PHRASE = 96;
export const SCORE_ALL_TOKENS = 84;
export const SCORE_SOME_TOKENS = 48;
export const SCORE_PER_TOKEN = 6;
export const ALIAS_PENALTY = 8;
export const KEYWORD_PENALTY = 10;
export const CATEGORY_PENALTY = 14;
export const DESCRIPTION_PENALTY = 20;
export const INTENT_BONUS = 220;
export const ORDER_BONUS_BASE = 200;

export type Translate = (language: string, key: string) => string;

// The best score of the texts against the query's tokens.
export function scoreField(texts: readonly string[], tokens: readonly string[]): number {
  if (tokens.length === 0) return 0;
  const phrase = tokens.join(" ");
  let score = 0;
  for (const raw of texts) {
    const text = normalizedOnce(raw);
    if (text === "") continue;
    if (phrase !== "" && text.startsWith(phrase)) {
      score = Math.max(score, SCORE_PREFIX);
      continue;
    }
    if (text.includes(phrase)) score = Math.max(score, SCORE_PHRASE);
    let found = 0;
    for (const token of tokens) if (text.includes(token)) found += 1;
    if (found === tokens.length) score = Math.max(score, SCORE_ALL_TOKENS);
    else if (found > 0) score = Math.max(score, SCORE_SOME_TOKENS + SCORE_PER_TOKEN * found);
  }
  return score;
}

function scoringLanguages(language: string): string[] {
  return [...new Set(["zh", "en", language, ...LANGUAGES])];
}

// The texts of a command that the query is matched against, in every
// language it is scored in; kept per command and language, since the
// registry's commands are rebuilt whenever their texts change.
interface CommandTexts {
  titles: string[];
  aliases: string[];
  keywords: string[];
  categories: string[];
  descriptions: string[];
}
const textCache = new WeakMap<PaletteCommand, Map<string, CommandTexts>>();

function commandTexts(command: PaletteCommand, language: string, t: Translate): CommandTexts {
  let perLanguage = textCache.get(command);
  if (!perLanguage) {
    perLanguage = new Map();
    textCache.set(command, perLanguage);
  }
  const cached = perLanguage.get(language);
  if (cached) return cached;
  const languages = scoringLanguages(language);
  const texts: CommandTexts = {
    titles: languages.map((lang) => t(lang, command.titleKey)),
    descriptions: languages.map((lang) => t(lang, command.descriptionKey)),
    categories: languages.flatMap((lang) => [
      t(lang, `commandPalette.filters.${command.category}`),
      ...command.semanticTags.map((tag) => t(lang, `commandPalette.tags.${tag}`)),
    ]),
    aliases: [...command.aliases.zh, ...command.aliases.en, ...(language === "zh" || language === "en" ? [] : (command.aliases[language] ?? []))],
    keywords: [...command.keywords],
  };
  perLanguage.set(language, texts);
  return texts;
}

export function scoreTokens(command: PaletteCommand, tokens: readonly string[], language: string, t: Translate = translate): number {
  if (tokens.length === 0) return 1;
  const texts = commandTexts(command, language, t);
  return Math.max(
    scoreField(texts.titles, tokens),
    scoreField(texts.aliases, tokens) - ALIAS_PENALTY,
    scoreField(texts.keywords, tokens) - KEYWORD_PENALTY,
    scoreField(texts.categories, tokens) - CATEGORY_PENALTY,
    scoreField(texts.descriptions, tokens) - DESCRIPTION_PENALTY,
  );
}

export function scoreCommand(command: PaletteCommand, query: string, language: string, t: Translate = translate): number {
  return scoreTokens(command, queryTokens(query), language, t);
}

export interface RankedCommand {
  command: PaletteCommand;
  score: number;
}

export function getRankedCommands(
  commands: readonly PaletteCommand[],
  query: string,
  language: string,
  filter: PaletteFilter,
  input: PaletteInput,
  t: Translate = translate,
): RankedCommand[] {
  const intent: CommandIntent | null = input.intent === "plain-text" ? null : input.intent;
  const tokens = queryTokens(query);
  const blank = query.trim() === "";
  const out: RankedCommand[] = [];
  for (const command of commands) {
    if (filter !== "all" && filter !== "recommended" && command.category !== filter) continue;
    const serves = intent !== null && command.intentKinds.includes(intent);
    if (filter === "recommended" && intent !== null && !serves) continue;
    const queryScore = scoreTokens(command, tokens, language, t);
    if (!(queryScore > 0 || blank || serves)) continue;
    const score = queryScore + (serves ? INTENT_BONUS : 0) + Math.max(0, ORDER_BONUS_BASE - command.order);
    out.push({ command, score });
  }
  out.sort((a, b) => b.score - a.score || a.command.order - b.command.order);
  return out;
}
