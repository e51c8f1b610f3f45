// Where the people library is kept: the web view's IndexedDB (listDb.ts),
// since a few hundred people would not fit in web storage. A library that
// earlier versions left in web storage is carried over once, when the
// database is first made; without IndexedDB it stays there.
import { failureNotices, listDb, notSavedText, saveFailureReason } from './listDb';

export { saveFailureReason };

export const PEOPLE_DB = 'sorvio-people-v1';
export const PEOPLE_STORE = 'people';
/** The one record of the store: the whole list, in library order. */
export const PEOPLE_RECORD = 'library';
/** The web-storage key of earlier versions (and of the fallback). */
export const LEGACY_PEOPLE_KEY = 'sv_people_v1';

const db = listDb({ name: PEOPLE_DB, store: PEOPLE_STORE, legacyKeys: { [PEOPLE_RECORD]: LEGACY_PEOPLE_KEY } });

/** The stored list as written (not checked), or undefined when none is stored. */
export function readStoredPeople(): Promise<unknown> {
  return db.read(PEOPLE_RECORD);
}

/** Writes the whole list; rejects with the reason when it could not be written. */
export function writeStoredPeople(list: readonly unknown[]): Promise<void> {
  return db.write(PEOPLE_RECORD, list);
}

export function peopleSaveFailedText(e: unknown): string {
  return notSavedText('人物库', e, '，关窗前请先「导出备份」');
}

const notices = failureNotices();

/** Calls `listener` with the message whenever a save of the library fails; returns the unsubscribe. */
export const onPeopleSaveFailed = notices.on;

export function reportPeopleSaveFailure(e: unknown): void {
  notices.tell(peopleSaveFailedText(e));
}
